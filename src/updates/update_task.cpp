#include "updates/update_task.h"

#include <algorithm>
#include <cmath>

#include "control/control_state.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "engine/remote_runtime_state.h"
#include "updates/update_check.h"
#include "updates/update_snapshot.h"
#include "updates/update_status.h"

namespace velmo::updates {
namespace {

constexpr std::uint64_t second_ms = 1000;

bool is_failed_status(std::string_view status) {
  return status.empty() || status == status::offline || status == status::error;
}

std::string snapshot_status(const core::App& app) {
  auto snapshot = update_snapshot(app);
  return snapshot ? snapshot->status : std::string();
}

bool control_busy(const core::App& app) {
  auto record = control::control_state(app).lock();
  return !record || record->session_id.has_value() || record->control;
}

}  // namespace

std::uint64_t check_interval_ms(std::string_view status, std::uint32_t failures) {
  if (status == status::error || status == status::offline) {
    return std::min<std::uint64_t>(60 * second_ms << std::min<std::uint32_t>(failures, 5), 1800 * second_ms);
  }
  if (status == status::waiting_assistance) return 30 * second_ms;
  return 1800 * second_ms;
}

std::optional<std::uint64_t> idle_reading_ms(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  const double ms = std::min(*seconds * 1000.0, 2'147'483'647.0);
  return static_cast<std::uint64_t>(ms);
}

bool user_is_away(const WindowPresence& window, const std::function<std::optional<double>()>& idle_seconds) {
  if (!window.exists || window.visible == false || window.minimized == true) return true;
  const auto idle = idle_reading_ms(idle_seconds ? idle_seconds() : std::nullopt);
  return idle && *idle >= away_after_idle_ms;
}

asio::awaitable<void> UpdateTask::run_one_cycle(std::uint64_t now_ms) {
  const std::string status = hooks_.read_status();
  const std::uint64_t interval = check_interval_ms(status, failures_);

  if (status == status::ready) {
    // Each test takes its own lock for its own moment, in this order.
    if (!hooks_.assistance_in_progress() && !hooks_.remote_control_busy() && co_await hooks_.user_away()) {
      co_await hooks_.install();
      // A failed installation counts as an unsuccessful check: the next check waits its
      // back-off from now.
      if (hooks_.read_status() == status::error) {
        last_check_ms_ = now_ms;
        count_failure();
      }
    }
    co_return;
  }

  const std::uint64_t since = now_ms >= last_check_ms_ ? now_ms - last_check_ms_ : 0;
  if (since < interval) co_return;
  co_await hooks_.check();
  last_check_ms_ = now_ms;
  const std::string after = hooks_.read_status();
  if (is_failed_status(after)) {
    count_failure();
  } else if (after == status::up_to_date) {
    failures_ = 0;
  }
}

void UpdateTask::count_failure() {
  if (failures_ < UINT32_MAX) ++failures_;
}

UpdateTaskHooks update_task_hooks(const core::App& app, const UpdateTaskInputs& inputs) {
  UpdateTaskHooks hooks;
  hooks.read_status = [&app] { return snapshot_status(app); };
  hooks.assistance_in_progress = [&app] { return engine::assistance_in_progress(app); };
  hooks.remote_control_busy = [&app] { return control_busy(app); };
  hooks.user_away = [&app, idle = inputs.idle_seconds]() -> asio::awaitable<bool> {
    // The window answers on the main thread and the idle time may ask the display server:
    // both are waited for on the blocking side.
    // Named first: it owns a copy of the idle reader (see the note on g++ 12 in core/runtime.h).
    auto ask = [&app, idle] { return user_is_away(main_window_presence(app), idle); };
    co_return co_await core::runtime_for(app).blocking(std::move(ask));
  };
  hooks.install = [&app]() -> asio::awaitable<void> {
    // A refusal text is dropped; a successful installation does not come back.
    auto install = [&app] { [[maybe_unused]] auto answer = install_update(app, InstallMode::Automatic); };
    co_await core::runtime_for(app).blocking(std::move(install));
  };
  hooks.check = [&app]() -> asio::awaitable<void> {
    [[maybe_unused]] auto answer = co_await check_for_update(app, CheckCause::Automatic);
  };
  return hooks;
}

void start_update_task(const core::App& app, UpdateTaskInputs inputs) {
  // The notice of an update installed before this start goes first, off the workers.
  auto notice = [&app, post = inputs.post_notice] { post_update_installed_notice(app, post); };
  (void)core::runtime_for(app).spawn_blocking_detached(
      std::move(notice));  // a runtime that cannot start has no loop either
  auto task = std::make_shared<UpdateTask>(update_task_hooks(app, inputs));
  auto cycle = [&app, task]() -> asio::awaitable<void> { co_await task->run_one_cycle(now_ms(app)); };
  core::start_loop(app, core::every(update_task_period, std::move(cycle)), update_task_period);
}

}  // namespace velmo::updates
