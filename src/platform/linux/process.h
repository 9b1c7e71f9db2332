// Process services of Linux: /proc for the executable and other processes, posix_spawn for
// a fresh copy, execv for a restart in place. Neither passes on a descriptor beyond the
// three standard streams.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace velmo::platform {

class LinuxProcess final : public Process {
 public:
  // `command_line`: this process's arguments, its own path first (kept for the restart).
  explicit LinuxProcess(std::vector<std::string> command_line);

  std::uint32_t current_pid() const override;
  std::optional<std::filesystem::path> current_executable() const override;
  std::expected<void, std::string> spawn_detached(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments) override;
  bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) override;
  void exit(int code) override;
  std::expected<void, std::string> restart() override;

 private:
  std::vector<std::string> command_line_;
};

// True when process `pid` no longer runs: it does not exist or it is a zombie.
bool process_has_ended(std::uint32_t pid);

}  // namespace velmo::platform
