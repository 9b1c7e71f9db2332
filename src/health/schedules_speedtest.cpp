/*
 * Decides at each cycle whether an automatic speed test is due, runs it and records its times. A
 * cycle joins the stored times with the attempt held in memory and checks them with the battery
 * and the session. It then either starts the test and writes the state back, or, when signed in,
 * offers an earlier unsaved result.
 */
#include "health/schedules_speedtest.h"

#include <algorithm>

#include "common/files.h"
#include "common/json.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "health/speed_test.h"

namespace velmo::health {
namespace {

std::optional<std::filesystem::path> auto_state_path(const core::App& app) {
  auto folder = core::app_data_folder(app);
  if (!folder) return std::nullopt;
  return *folder / speedtest_state_file_name;
}

asio::awaitable<bool> run_automatic_speedtest(const core::App& app) {
  auto outcome = co_await run_speedtest(app, true);
  co_return outcome.has_value();
}

}  // namespace

std::string auto_state_text(const AutoState& state) {
  Json json = Json::object();
  json["lastSuccessMs"] = state.last_success_ms;
  json["lastAttemptMs"] = state.last_attempt_ms;
  return to_json_text(json);
}

std::optional<AutoState> parse_auto_state(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto success = value->find("lastSuccessMs");
  auto attempt = value->find("lastAttemptMs");
  // A negative or fractional number in either member refuses the whole record, and
  // `read_auto_state` then starts from two zeros.
  if (success == value->end() || attempt == value->end() || !success->is_number_unsigned() ||
      !attempt->is_number_unsigned()) {
    return std::nullopt;
  }
  return AutoState{success->get<std::uint64_t>(), attempt->get<std::uint64_t>()};
}

AutoState read_auto_state(const core::App& app) {
  auto path = auto_state_path(app);
  if (!path) return {};
  auto text = read_file_capped(*path, 65'536);
  if (!text) return {};
  return parse_auto_state(*text).value_or(AutoState{});
}

void write_auto_state(const core::App& app, const AutoState& state) {
  if (auto path = auto_state_path(app)) (void)write_file_in_place(*path, auto_state_text(state));
}

asio::awaitable<bool> speedtest_cycle(const core::App& app, SpeedtestMemory& memory, const ScheduledRun& run) {
  AutoState state = read_auto_state(app);
  const std::uint64_t now = core::now_ms(app);
  // The later attempt wins, as the file can lag behind. With 0 in the file, 100,000,000 in memory
  // and now at 105,000,000, the age is 5,000,000, under the 7,200,000 needed, so the cycle waits.
  const std::uint64_t last_attempt = std::max(state.last_attempt_ms, memory.last_attempt_ms);
  const auto battery = co_await read_battery(app);
  // Asked after the battery wait, so a sign-out or an assistance begun during that wait still
  // counts.
  const bool signed_in = assistance_and_session_allow(app);
  const bool due = age_ms(now, state.last_success_ms) >= success_spacing_ms && battery_allows(battery) &&
                   age_ms(now, last_attempt) >= attempt_spacing_ms && signed_in;
  if (!due) {
    // A result that could not be saved is offered again once the user is signed in.
    if (signed_in) (void)co_await send_unsaved_speedtest(app);
    co_return false;
  }
  // Marked before the run, so a failed test also holds back the next one for the attempt spacing.
  state.last_attempt_ms = now;
  memory.last_attempt_ms = now;
  // The clock is read again because the test takes time; a failure keeps the earlier success time.
  if (co_await run(app)) state.last_success_ms = core::now_ms(app);
  write_auto_state(app, state);
  co_return true;
}

void start_speedtest_scheduler(const core::App& app) {
  auto memory = std::make_shared<SpeedtestMemory>();
  // The closure shares ownership of the memory, which therefore lasts from one cycle to the next.
  auto cycle = [&app, memory, run = ScheduledRun(run_automatic_speedtest)]() -> asio::awaitable<void> {
    (void)co_await speedtest_cycle(app, *memory, run);
  };
  core::start_loop(app, core::every(schedule_period, std::move(cycle)), speedtest_first_wait);
}

}  // namespace velmo::health
