#pragma once
// The uninstall guard: when the daemon runs from inside an editor extension's folder, one
// background thread follows that editor's record of installed extensions. A newer install that
// takes over ends the daemon; an uninstall confirmed over three consecutive polls, with no other
// editor holding the product, either re-points the agents' MCP entries at an installed
// command-line client (keeping sign-in and state) or purges every local trace, and then ends the
// daemon. Before the process ends, the daemon's work is stopped and every state file write in
// progress has finished; the files read and what they said go to the log before anything is done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/integration/mcp_repoint.hpp"
#include "util/json.hpp"

namespace uninstall_guard {

// Time between polls; the first comes one interval after arming.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{5000};
// A shorter interval in milliseconds (tests); unset, unreadable or zero means POLL_INTERVAL.
inline constexpr const char* POLL_INTERVAL_ENV = "QUORVANE_UNINSTALL_POLL_MS";
// Consecutive polls that must find the extension gone before the guard acts.
inline constexpr uint32_t CONFIRMING_POLLS = 3;

// The folder name of one entry of an editor's "extensions.json": the last component of
// `location.path` when that is a text (none when it ends in no normal name), else the text of
// `relativeLocation`, else none.
std::optional<std::string> entry_dir_name(const qv::Json& entry);

// Where the running copy sits: the editor's extensions folder and the name of its own folder
// directly inside it.
struct Arming {
  std::filesystem::path extensions;
  std::string own_name;

  std::filesystem::path own_folder() const { return extensions / own_name; }
  bool operator==(const Arming&) const = default;
};

// The arming for an executable path: the nearest ancestor named exactly "extensions", and the
// folder inside it, whose name must be valid UTF-8 and one of the product's extension folders.
std::optional<Arming> arming_for(const std::filesystem::path& exe);

// The guard's view of its own editor in one poll.
enum class Verdict { Installed, Undecided, Superseded, Gone };
// What the other editors say once the own one has lost the extension.
enum class Elsewhere { Held, Undetermined, NotHeld };
// What one poll leads to.
enum class Decision { Wait, Superseded, HeldElsewhere, Act };

// The files a poll read and what it found in each, one line per file, for the log.
using Inputs = std::vector<std::string>;

// The own editor's verdict from "extensions.json" and ".obsolete" in `extensions`.
Verdict own_verdict(const Arming& arming, Inputs& inputs);

// Whether another editor's extensions folder (one of `roots`' "extensions" folders other than
// the own one) lists a product install that it does not mark obsolete.
Elsewhere other_editors(const Arming& arming, const std::vector<std::filesystem::path>& roots, Inputs& inputs);

// The guard's state between polls: the count of consecutive polls that found the extension
// gone everywhere, and what the last poll read.
class Guard {
 public:
  explicit Guard(Arming arming);
  // One poll; `roots` are the editors' root folders to ask when the own editor lost it.
  Decision poll(const std::vector<std::filesystem::path>& roots);
  // The same over the editors of this home folder.
  Decision poll();

  uint32_t confirmations() const { return confirmations_; }
  const Inputs& inputs() const { return inputs_; }
  const Arming& arming() const { return arming_; }

 private:
  Arming arming_;
  uint32_t confirmations_ = 0;
  Inputs inputs_;
};

// What acting needs from the process around the guard. Empty members take the defaults.
struct Hooks {
  // Stops the daemon's threads from starting more work; the guard then waits for every state
  // file write in progress and lets no other thread write again.
  std::function<void()> stop_work;
  // The command-line client installed on this machine, if any.
  std::function<std::optional<purge::NpmCli>()> find_cli;
  // Removes every local trace; the report's text.
  std::function<std::string()> purge;
  // Ends the process with the status after flushing its output. Tests record it instead.
  std::function<void(int)> exit;
};

// Carries out a decision other than Wait: logs what the last poll read, stops the daemon's work,
// prints the decision's line, re-points or purges for Act, and ends the process with status 0.
void act(const Guard& guard, Decision decision, const Hooks& hooks);

// The interval between polls for this process.
std::chrono::milliseconds poll_interval();

// Arms the guard for the running executable: when it runs from an editor extension's folder,
// prints the armed line and starts the guard thread, which the returned owner stops and joins;
// else does nothing and returns an empty owner. Returns at once. `stop_work` stops the daemon's
// threads before the guard ends the process.
std::jthread spawn_if_extension_install(std::function<void()> stop_work = {});

}  // namespace uninstall_guard
