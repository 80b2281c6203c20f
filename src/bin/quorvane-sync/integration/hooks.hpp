#pragma once
// The git hooks that wake the sync daemon after commits, merges, rewrites and checkouts. A hook
// that another tool installed first is kept beside ours as "<hook>.local" and run first, with
// the same arguments; our scripts always end with "exit 0" so that git never fails because of
// them.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace hooks {

// The line by which our own scripts are recognised (here and by the purge).
inline constexpr std::string_view MARKER = "# quorvane-sync hook (auto-generated)";
// The hooks written, in this order.
inline constexpr std::array<std::string_view, 4> NAMES = {"post-checkout", "post-commit", "post-merge",
                                                          "post-rewrite"};

// The whole script text of one of NAMES.
std::string script(std::string_view name);

// Writes the four hooks into `folder`/.git/hooks, moving a foreign hook aside to "<hook>.local"
// first. A foreign hook whose ".local" name is already taken is left alone, and so is the
// ".local" file (one line says so). Fails with "<folder> is not a git repository (no .git/hooks)"
// when that folder is missing, and with the system's error when moving or writing fails; hooks
// written before a failure stay.
qv::Result<void> install(const std::filesystem::path& folder);

}  // namespace hooks
