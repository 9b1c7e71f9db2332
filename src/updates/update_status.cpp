/*
 * Writes the status and its text as one locked change, and ties the atomic check flag to an
 * object's lifetime.
 */
#include "updates/update_status.h"

#include <utility>

#include "common/clock.h"

namespace velmo::updates {

void set_update_status(const core::App& app, std::string_view status, std::optional<std::string_view> error) {
  auto record = update_state(app).record.lock();
  if (!record) return;
  record->status = std::string(status);
  record->error = error ? std::optional<std::string>(std::string(*error)) : std::nullopt;
}

std::optional<CheckFlag> CheckFlag::take(State& state) {
  if (state.checking.exchange(true)) return std::nullopt;
  return CheckFlag(state);
}

// Emptying the source matters: the temporary in take is moved into the optional, and its
// destructor would otherwise clear the flag at once.
CheckFlag::CheckFlag(CheckFlag&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

CheckFlag::~CheckFlag() {
  if (state_ != nullptr) state_->checking.store(false);
}

}  // namespace velmo::updates
