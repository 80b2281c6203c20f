#pragma once
// Small git queries about one working copy: branch, head and dirty flag, the paths changed
// between two commits, and the normalised address of the origin remote. Every query runs the
// git program afresh; a failure of any kind is an absent result, never an error or a message.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gitstate {

// The git position of a working copy at one moment.
struct GitSnapshot {
  std::optional<std::string> branch;  // short branch name, "HEAD" when detached
  std::optional<std::string> head;    // full commit id
  bool dirty = false;                 // status --porcelain printed anything

  bool operator==(const GitSnapshot&) const = default;
};

// `git -C repo args...`: the trimmed standard output (UTF-8, invalid bytes replaced); absent
// when git cannot start or does not exit successfully. Standard input is empty and standard
// error is discarded.
std::optional<std::string> git(const std::filesystem::path& repo, const std::vector<std::string>& args);
std::optional<std::string> git(const std::filesystem::path& repo, std::initializer_list<std::string_view> args);

// Branch, head and dirty flag; without a ".git" entry in the folder no git runs at all.
GitSnapshot snapshot(const std::filesystem::path& repo);

// Paths that `git diff --name-only from to` lists, in git's order (git's quoting kept); absent
// when either commit is empty, both are equal, either begins with "-", or git fails. An empty
// list: nothing changed.
std::optional<std::vector<std::string>> diff_paths(const std::filesystem::path& repo,
                                                   std::string_view from, std::string_view to);

// The normalised address of the origin remote; absent without one.
std::optional<std::string> remote_url(const std::filesystem::path& repo);

// One comparable key for the written forms of a remote: host (lower case) and path, without
// scheme, user, trailing slashes or ".git".
std::string normalize_remote(std::string_view address);

}  // namespace gitstate
