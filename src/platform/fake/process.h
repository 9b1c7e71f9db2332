// Process services for tests: records spawns and exits instead of doing them.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.h"

namespace velmo::platform {

// The record getters return copies, so a test can go through one while other threads add to the
// originals.
class FakeProcess final : public Process {
 public:
  struct Spawn {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
  };

  std::uint32_t current_pid() const override { return pid; }
  std::optional<std::filesystem::path> current_executable() const override { return executable; }
  std::expected<void, std::string> spawn_detached(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments) override;
  bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) override;
  void exit(int code) override;
  std::expected<void, std::string> restart() override;

  std::vector<Spawn> spawns() const;
  std::vector<int> exits() const;
  // Each pair holds the process id and the limit passed to one wait_for_exit() call, in call
  // order.
  std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> waits() const;
  int restarts() const;

  std::uint32_t pid = 4242;
  // Set to nullopt to make current_executable() report no path.
  std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/velmo/Velmo-Dudadu");
  bool fail_spawn = false;
  // The answer of wait_for_exit(), whatever process id it is given.
  bool other_process_ends = true;

 private:
  // Guards the four records below; mutable because the const getters lock it too.
  mutable std::mutex mutex_;
  std::vector<Spawn> spawns_;
  std::vector<int> exits_;
  std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> waits_;
  int restarts_ = 0;
};

}  // namespace velmo::platform
