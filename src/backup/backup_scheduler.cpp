#include "backup/backup_scheduler.h"

#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "core/app_clock.h"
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

asio::awaitable<void> backup_scheduler(const core::App& app) {
  (void)load_backup_settings(app);
  co_await health::schedule_wait(backup_first_wait);
  const health::ScheduledRun run = run_scheduled_backup;
  while (true) {
    (void)co_await backup_cycle(app, run);
    co_await health::schedule_wait(health::schedule_period);
  }
}

void start_backup_scheduler(const core::App& app) { core::runtime_for(app).spawn(backup_scheduler(app)); }

}  // namespace velmo::backup
