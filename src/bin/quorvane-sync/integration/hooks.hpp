#pragma once
// The git hooks that wake the sync daemon after commits, merges, rewrites and checkouts. A hook
// that another tool installed first is kept beside ours as "<hook>.local" and run first, with
// the same arguments; our scripts always end with "exit 0" so that git never fails because of
// them.

#include <array>
#include <filesystem>
#include <functional>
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

// Writes the four hooks into `folder`/.git/hooks, keeping a foreign hook as "<hook>.local" first:
// it gets that second name, then ours is renamed over the original, so that the hook's name
// holds a hook at every moment. A foreign hook whose ".local" name is already taken by another
// hook is left alone, and so is the ".local" file (one line says so); one left there by an
// installation cut short between the two steps counts as kept. Fails with "<folder> is not a git
// repository (no .git/hooks)" when that folder is missing, and with the system's error when
// keeping or writing fails; hooks written before a failure stay. `before_write` is called with
// each hook's name just before ours replaces it.
qv::Result<void> install(const std::filesystem::path& folder,
                         const std::function<void(std::string_view name)>& before_write = {});

}  // namespace hooks
