// The update status words (their texts are in updates_texts.h) and the two ways the update
// record changes hands: `set_update_status` under the lock, and the check flag's owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app.h"
#include "core/app_clock.h"
#include "updates/update_state.h"
#include "updates/updates_texts.h"

namespace velmo::updates {

namespace status {
inline constexpr std::string_view checking = "CHECKING";
inline constexpr std::string_view up_to_date = "UP_TO_DATE";
inline constexpr std::string_view downloading = "DOWNLOADING";
inline constexpr std::string_view waiting_assistance = "WAITING_ASSISTANCE";
inline constexpr std::string_view ready = "READY";
inline constexpr std::string_view installing = "INSTALLING";
inline constexpr std::string_view offline = "OFFLINE";
inline constexpr std::string_view error = "ERROR";
}  // namespace status

using core::now_ms;  // the App's clock, the system's when none is placed

// Under the lock: replaces the status and its text (none without one); the other fields
// stay. Does nothing when the lock is poisoned.
void set_update_status(const core::App& app, std::string_view status, std::optional<std::string_view> error);

// The owner of the check flag: taken with an atomic swap, released when the owner goes
// (return, abandonment of the coroutine that holds it, unwinding). Moves between threads
// with the work it guards.
class CheckFlag {
 public:
  // Nothing when a check or an installation already holds the flag.
  [[nodiscard]] static std::optional<CheckFlag> take(State& state);
  CheckFlag(CheckFlag&& other) noexcept;
  CheckFlag& operator=(CheckFlag&&) = delete;
  CheckFlag(const CheckFlag&) = delete;
  ~CheckFlag();

 private:
  explicit CheckFlag(State& state) : state_(&state) {}
  State* state_;
};

}  // namespace velmo::updates
