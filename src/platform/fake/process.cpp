/*
 * Turns each process request into a record under one mutex and answers at once from preset fields.
 * Nothing is started, waited for or ended, so a test reads the records afterwards.
 */
#include "platform/fake/process.h"

#include "common/failure.h"

namespace velmo::platform {

std::expected<void, std::string> FakeProcess::spawn_detached(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments) {
  std::lock_guard hold(mutex_);
  // Checked before recording, so a failed spawn does not appear in spawns().
  if (fail_spawn) return Failure("Programme non démarré.");
  spawns_.push_back({program, arguments});
  return {};
}

bool FakeProcess::wait_for_exit(std::uint32_t other, std::chrono::milliseconds limit) {
  std::lock_guard hold(mutex_);
  // The limit is only recorded; the answer comes without delay.
  waits_.emplace_back(other, limit);
  return other_process_ends;
}

// Returns to its caller, so code after the call still runs; repeated exits are kept in order.
void FakeProcess::exit(int code) {
  std::lock_guard hold(mutex_);
  exits_.push_back(code);
}

std::expected<void, std::string> FakeProcess::restart() {
  std::lock_guard hold(mutex_);
  ++restarts_;
  return {};
}

std::vector<FakeProcess::Spawn> FakeProcess::spawns() const {
  std::lock_guard hold(mutex_);
  return spawns_;
}

std::vector<int> FakeProcess::exits() const {
  std::lock_guard hold(mutex_);
  return exits_;
}

std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> FakeProcess::waits() const {
  std::lock_guard hold(mutex_);
  return waits_;
}

int FakeProcess::restarts() const {
  std::lock_guard hold(mutex_);
  return restarts_;
}

}  // namespace velmo::platform
