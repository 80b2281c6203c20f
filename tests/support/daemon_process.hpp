#pragma once
// A `quorvane-sync daemon` process started by a test, its standard error appended to a log
// file; killed and reaped at the end unless it ended by itself.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qvtest {

class DaemonProcess {
 public:
  // Starts `program` with the single argument "daemon" and the test's environment.
  DaemonProcess(const std::filesystem::path& program, const std::filesystem::path& log_file);
  // The program as the build made it.
  explicit DaemonProcess(const std::filesystem::path& log_file);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The exit status once it ended by itself within the time (-1 for a signal), else none.
  std::optional<int> exit_status(std::chrono::milliseconds within);
  // What it wrote to standard error so far.
  std::string output() const;

  pid_t pid = -1;
  std::filesystem::path log;
};

}  // namespace qvtest
