#include "core/setup_hook.h"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "core/crash_log.h"
#include "core/diagnostics.h"
#include "core/local_stop_marker.h"
#include "core/main_window.h"
#include "core/session_restore.h"
#include "core/start_failure.h"
#include "core/tray.h"
#include "core/watchdog.h"
#include "health/health_state.h"
#include "platform/main_thread.h"
#include "platform/web_view.h"

namespace velmo::core {
namespace {

void hide_main_window(const App& app) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr || !host->exists(main_window_label)) return;
  [[maybe_unused]] auto ignored = host->hide(main_window_label);
}

// Only show: no unminimising, no focus.
void show_main_window_plainly(const App& app) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr || !host->exists(main_window_label)) return;
  [[maybe_unused]] auto ignored = host->show(main_window_label);
}

// After a failed load the run goes on with health sharing off, in memory only.
void switch_health_sharing_off(const App& app) {
  if (auto preferences = health::health_state(app).preferences.lock()) preferences->health_sharing_enabled = false;
}

bool start_watchdog_thread(const App& app) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) return false;
  return start_main_loop_watchdog(app, [main](std::function<void()> beat) {
    return platform::run_on_main(*main, std::move(beat));
  });
}

// Steps 6 to 11, once the session restore is over.
std::expected<void, std::string> finish_setup(const App& app, const SetupSteps& steps) {
  steps.start_speedtest_scheduler(app);
  steps.start_backup_scheduler(app);
  steps.start_update_task(app);
  steps.start_notification_poll_loop(app);
  steps.start_guidance_overlay_task(app);
  steps.start_watchdog(app);
  steps.start_control_banner_task(app);
  steps.start_auth_background_task(app);

  if (auto restored = steps.restore_local_stop(app); !restored) return restored;

  steps.start_agent_runtime_task(app);

  if (!starts_hidden(app) || !tray_available(app)) show_main_window_plainly(app);
  return {};
}

}  // namespace

SetupSteps default_setup_steps() {
  const auto nothing = [](const App&) {};
  SetupSteps steps;
  steps.load_health_state = [](const App&) -> std::expected<void, std::string> { return {}; };
  steps.record_previous_crash = record_previous_crash;
  steps.build_status_bar_icon = build_status_bar_icon;
  steps.start_health_task = nothing;
  steps.restore_stored_session = [](const App& app, std::function<void()> resume) {
    restore_stored_session_off_main(app, std::move(resume));
  };
  steps.start_speedtest_scheduler = nothing;
  steps.start_backup_scheduler = nothing;
  steps.start_update_task = nothing;
  steps.start_notification_poll_loop = nothing;
  steps.start_guidance_overlay_task = nothing;
  steps.start_watchdog = start_watchdog_thread;
  steps.start_control_banner_task = nothing;
  steps.start_auth_background_task = nothing;
  steps.restore_local_stop = restore_local_stop;
  steps.start_agent_runtime_task = nothing;
  return steps;
}

void setup(const App& app, const SetupSteps& steps, std::function<void(SetupOutcome)> finished) {
  if (auto loaded = steps.load_health_state(app); !loaded) {
    switch_health_sharing_off(app);
    std::cerr << "Préférences Dudadu : " << loaded.error() << std::endl;
  }

  steps.record_previous_crash(app);

  if (steps.build_status_bar_icon(app)) {
    record_diagnostic(app, "TRAY", "READY");
    mark_tray_available(app);
    if (starts_hidden(app)) hide_main_window(app);
  } else {
    record_diagnostic(app, "TRAY", "FAILED");
  }

  steps.start_health_task(app);

  // The later steps wait for the restore, the main loop does not: they run from `resume`.
  auto later = std::make_shared<const SetupSteps>(steps);
  auto resumed = std::make_shared<bool>(false);
  steps.restore_stored_session(app, [&app, later, resumed, finished = std::move(finished)] {
    if (std::exchange(*resumed, true)) return;
    auto outcome = finish_setup(app, *later);
    if (outcome) setup_ended(app);
    finished(std::move(outcome));
  });
}

SetupOutcome setup(const App& app, const SetupSteps& steps) {
  // Filled when the hook ends inside this call; a later end reports a failure itself.
  struct Progress {
    std::optional<SetupOutcome> outcome;
    bool returned = false;
  };
  auto progress = std::make_shared<Progress>();
  setup(app, steps, [&app, progress](SetupOutcome outcome) {
    if (!progress->returned) {
      progress->outcome = std::move(outcome);
      return;
    }
    if (!outcome) fail_start(&app, outcome.error());
  });
  progress->returned = true;
  return progress->outcome.value_or(SetupOutcome{});
}

SetupOutcome setup(const App& app) {
  if (const auto* placed = app.find<const SetupSteps>()) return setup(app, *placed);
  return setup(app, default_setup_steps());
}

}  // namespace velmo::core
