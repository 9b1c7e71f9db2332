#include "backup/backup_scheduler.h"

#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "core/app_clock.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"

namespace velmo::backup {
namespace {

asio::awaitable<bool> run_scheduled_backup(const core::App& app) {
  auto outcome = co_await run_backup(app);
  co_return outcome.has_value();
}

}  // namespace

asio::awaitable<bool> backup_cycle(const core::App& app, const health::ScheduledRun& run) {
  const Settings settings = load_backup_settings(app);
  const std::uint64_t now = core::now_ms(app);
  bool allowed = settings.enabled && !settings.folders.empty() &&
                 health::spacing_allows(now, settings.last_success_ms, settings.last_attempt_ms);
  // Asked at every cycle, also when the settings rule the run out.
  const auto battery = co_await health::read_battery(app);
  allowed = allowed && health::battery_allows(battery) && health::assistance_and_session_allow(app);
  if (!allowed) co_return false;
  (void)co_await run(app);
  co_return true;
}

void start_backup_scheduler(const core::App& app) {
  // The settings are read once before the first wait, off the main thread.
  auto load = [&app] { (void)load_backup_settings(app); };
  (void)core::runtime_for(app).spawn(std::move(load));
  auto cycle = [&app, run = health::ScheduledRun(run_scheduled_backup)]() -> asio::awaitable<void> {
    (void)co_await backup_cycle(app, run);
  };
  core::start_loop(app, core::every(health::schedule_period, std::move(cycle)), backup_first_wait);
}

}  // namespace velmo::backup
