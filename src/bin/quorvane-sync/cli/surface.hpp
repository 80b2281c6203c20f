#pragma once
// The command line of quorvane-sync: every subcommand with its options, and the record that one
// parse produces. Git hooks, agent hooks, the login entry and the background start run these
// command lines, so names, defaults and refusals stay exactly as they are here.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

namespace fs = std::filesystem;

// The text the parser prints for --version ("quorvane-sync 0.1.0"); not the release number.
inline constexpr const char* CLI_VERSION = "0.1.0";

struct Daemon {
  bool operator==(const Daemon&) const = default;
};
struct Init {
  fs::path repo{"."};
  std::optional<fs::path> parent;
  std::optional<std::string> api_url, token, refresh_token, client_id, repo_id;
  bool sync_git_state = false;
  bool include_ignored = false;
  bool no_hooks = false;
  bool operator==(const Init&) const = default;
};
struct Notify {
  fs::path repo{"."};
  std::vector<std::string> paths;  // every --paths value split at commas, in order
  bool stdin_hook = false;
  bool operator==(const Notify&) const = default;
};
struct BranchSwitch {
  fs::path repo{"."};
  std::string from, to;
  bool operator==(const BranchSwitch&) const = default;
};
// The commands whose only option is --repo.
struct RepoOnly {
  fs::path repo{"."};
  bool operator==(const RepoOnly&) const = default;
};
struct Catchup : RepoOnly {};
struct Verify : RepoOnly {};
enum class AutostartAction { Install, Remove, Status, Run, Watch };
struct Autostart {
  AutostartAction action = AutostartAction::Status;
  bool operator==(const Autostart&) const = default;
};
struct InstallHooks : RepoOnly {};
struct Connect : RepoOnly {};
struct Supervise {
  fs::path repo{"."};
  bool json = false;
  bool install_agents = false;
  bool start_daemon = true;  // always true: only no_start_daemon turns spawning off
  bool no_start_daemon = false;
  bool operator==(const Supervise&) const = default;
};
struct GitBackfill : RepoOnly {};
struct GitSync : RepoOnly {};
struct GitStateSync : RepoOnly {};
struct Recommend : RepoOnly {};
struct AddRemote {
  std::string url;
  std::optional<std::string> branch, api_url, token;
  bool operator==(const AddRemote&) const = default;
};
struct RemoteEnable {
  bool operator==(const RemoteEnable&) const = default;
};
struct RemoteDisable {
  bool operator==(const RemoteDisable&) const = default;
};
struct RemoteStatus {
  bool operator==(const RemoteStatus&) const = default;
};
struct RemoteStart {
  fs::path cwd{"."};
  std::optional<std::string> prompt;
  bool operator==(const RemoteStart&) const = default;
};
struct RemoteStop {
  std::string id;
  bool operator==(const RemoteStop&) const = default;
};
using RemoteAction = std::variant<RemoteEnable, RemoteDisable, RemoteStatus, RemoteStart, RemoteStop>;
struct Remote {
  RemoteAction action;
  bool operator==(const Remote&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Purge {
  bool json = false;
  bool operator==(const Purge&) const = default;
};

// One variant per subcommand, in the order of the help listing.
using Command = std::variant<Daemon, Init, Notify, BranchSwitch, Catchup, Verify, Autostart, InstallHooks, Connect,
                             Supervise, GitBackfill, GitSync, GitStateSync, Recommend, AddRemote, Remote, Status,
                             Purge>;

struct Cli {
  Command command;
};

// What one parse ends with: a command to run, or text to print and an exit status (0 for help
// and version, written to standard output; 2 for a refused line, written to standard error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments; argv[0] is the program's path.
ParseOutcome parse(const std::vector<std::string>& argv);
ParseOutcome parse(int argc, char** argv);

// The subcommand's name as typed ("git-sync", "remote stop").
std::string command_name(const Command& command);

}  // namespace cli
