// The automatic updates: a loop that checks on a schedule, slows down while the feed
// fails, and installs a ready update by itself when no assistance or remote control runs
// and the user is away. Written as a step (`UpdateTask::run_one_cycle`) that tests drive
// with their own clock, and a thin driver that waits 30 s between steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "updates/relaunch_record.h"
#include "updates/update_install.h"

namespace velmo::updates {

inline constexpr std::chrono::milliseconds update_task_period{30'000};
inline constexpr std::uint64_t away_after_idle_ms = 180'000;

// The check interval after a cycle read `status` with `failures` unsuccessful checks in a
// row: 60 s doubling up to 1,800 s for "ERROR" and "OFFLINE", 30 s while an assistance
// holds the update back, 1,800 s otherwise.
std::uint64_t check_interval_ms(std::string_view status, std::uint32_t failures);

// Seconds since the last physical input as whole milliseconds within 0..2,147,483,647;
// nothing for a reading that is not a finite number of at least 0.
std::optional<std::uint64_t> idle_reading_ms(std::optional<double> seconds);

// The user is away: no window, a hidden or minimised one, or no input for 180 s. The idle
// time is read only when the window questions did not already answer.
bool user_is_away(const WindowPresence& window, const std::function<std::optional<double>()>& idle_seconds);

// What a cycle reads and does; the App's versions come from update_task_hooks.
struct UpdateTaskHooks {
  std::function<std::string()> read_status;  // "" when the snapshot fails
  std::function<bool()> assistance_in_progress;
  std::function<bool()> remote_control_busy;  // poisoned lock, a bound session or control on
  std::function<asio::awaitable<bool>()> user_away;
  std::function<asio::awaitable<void>()> install;  // the automatic installation
  std::function<asio::awaitable<void>()> check;    // the loop's own check; its answer is not used
};

class UpdateTask {
 public:
  explicit UpdateTask(UpdateTaskHooks hooks) : hooks_(std::move(hooks)) {}

  // One cycle at `now_ms` (wall-clock milliseconds since the epoch).
  asio::awaitable<void> run_one_cycle(std::uint64_t now_ms);

  std::uint64_t last_check_ms() const { return last_check_ms_; }
  std::uint32_t failures() const { return failures_; }

 private:
  void count_failure();

  UpdateTaskHooks hooks_;
  std::uint64_t last_check_ms_ = 0;
  std::uint32_t failures_ = 0;
};

// What the loop needs from outside the update module.
struct UpdateTaskInputs {
  NoticePoster post_notice;                             // the notification centre
  std::function<std::optional<double>()> idle_seconds;  // seconds since the last input; none: never idle
};

UpdateTaskHooks update_task_hooks(const core::App& app, const UpdateTaskInputs& inputs);

// Starts the loop on the App's runtime (the set-up hook's step): the "up to date" notice
// once, 30 s, then a cycle every 30 s, for ever.
void start_update_task(const core::App& app, UpdateTaskInputs inputs);

}  // namespace velmo::updates
