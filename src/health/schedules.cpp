/*
 * Turns stored times, a battery reading and the app's live state into the yes-or-no checks from
 * which a scheduler's cycle decides to run or wait.
 */
#include "health/schedules.h"

#include "auth/session.h"
#include "core/runtime.h"
#include "engine/remote_runtime_state.h"
#include "technical/system_commands.h"

namespace velmo::health {

std::uint64_t age_ms(std::uint64_t now, std::optional<std::uint64_t> stored) {
  if (!stored) return now;
  // A stored time ahead of the clock gives 0 instead of wrapping to a huge unsigned age, so a
  // clock set back holds the run rather than releasing it.
  return now > *stored ? now - *stored : 0;
}

bool spacing_allows(std::uint64_t now, std::optional<std::uint64_t> last_success,
                    std::optional<std::uint64_t> last_attempt) {
  return age_ms(now, last_success) >= success_spacing_ms && age_ms(now, last_attempt) >= attempt_spacing_ms;
}

bool battery_allows(const std::optional<platform::BatteryReading>& battery) {
  return !battery || battery->charge_percent >= battery_floor_percent || battery->on_ac;
}

asio::awaitable<std::optional<platform::BatteryReading>> read_battery(const core::App& app) {
  // The job holds `app` by reference, so the App must outlive this await.
  auto job = [&app] { return technical::system_probe_of(app).battery(); };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

bool assistance_and_session_allow(const core::App& app) {
  if (engine::assistance_in_progress(app)) return false;
  return auth::current_session(app).has_value();
}

}  // namespace velmo::health
