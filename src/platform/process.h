// Process services: who we are, starting a fresh copy, waiting for another process, exit
// and restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::platform {

class Process {
 public:
  virtual ~Process() = default;

  virtual std::uint32_t current_pid() const = 0;
  // The running executable's path; none when the system cannot tell.
  virtual std::optional<std::filesystem::path> current_executable() const = 0;

  // Starts `executable` with `arguments` (not counting the program name) as a new process
  // that inherits the standard streams, and no other descriptor, and is not waited for.
  virtual std::expected<void, std::string> spawn_detached(const std::filesystem::path& executable,
                                                          const std::vector<std::string>& arguments) = 0;

  // Waits until process `pid` has ended (or is a zombie), at most `limit`. True when it has
  // ended (or never existed), false when it still runs after the limit.
  virtual bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) = 0;

  // Ends the process with `code` after flushing the standard streams. The real one does not
  // return; a fake records the call and returns, so callers return right after it.
  virtual void exit(int code) = 0;

  // Replaces the process with a fresh start of the same executable and command line (used
  // after an update is installed). Answers only when that failed.
  virtual std::expected<void, std::string> restart() = 0;
};

}  // namespace velmo::platform
