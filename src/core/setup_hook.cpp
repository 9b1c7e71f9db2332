/*
 * Runs the start-up steps in a fixed order, split in two by the session restore. The first half
 * runs inside the call to setup; finish_setup holds the second half and runs from the callback
 * given to the restore. The halves share the App, where the tray result noted early decides at the
 * end whether the window is shown. The short overloads turn the callback form into a returned
 * outcome.
 */
#include "core/setup_hook.h"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "core/crash_log.h"
#include "core/diagnostics.h"
#include "core/main_thread_call.h"
#include "core/main_window.h"
#include "core/start_failure.h"
#include "core/tray.h"
#include "core/watchdog.h"
#include "platform/main_thread.h"
#include "platform/web_view.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

void hide_main_window(const App& app) {
  auto* host = app.find<platform::WebViewHost>();
  // Without a host or a main window there is nothing to hide, and the start goes on.
  if (host == nullptr || !host->exists(main_window_label)) return;
  [[maybe_unused]] auto ignored = host->hide(main_window_label);
}

// Only show: no unminimising, no focus.
void show_main_window_plainly(const App& app) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr || !host->exists(main_window_label)) return;
  [[maybe_unused]] auto ignored = host->show(main_window_label);
}

bool start_watchdog_thread(const App& app) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) return false;
  // The callbacks keep a reference to the App and a bare pointer to its MainThread, so both must
  // outlive the watchdog.
  return start_main_loop_watchdog(
      app, [&app](std::function<void()> beat) { return queue_on_main_thread(app, std::move(beat)); },
      [main] { return main->waiting_for_events(); },
      [main](std::chrono::milliseconds quiet) { main->sleep_while_idle(quiet); });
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

  // Must stay ahead of the agent runtime: on failure this returns with the runtime not started and
  // the window not shown, while the tasks started above are left running.
  if (auto restored = steps.restore_local_stop(app); !restored) return restored;

  steps.start_agent_runtime_task(app);

  // The window stays hidden only when a hidden start was asked for and the tray icon exists. A
  // hidden start whose icon failed shows it, or the user would have no sight of the program.
  if (!starts_hidden(app) || !tray_available(app)) show_main_window_plainly(app);
  return {};
}

}  // namespace

// Fills three of the fifteen steps. The rest must be filled before setup runs, since calling an
// empty std::function throws.
SetupSteps core_setup_steps() {
  SetupSteps steps;
  steps.record_previous_crash = record_previous_crash;
  steps.build_status_bar_icon = build_status_bar_icon;
  steps.start_watchdog = start_watchdog_thread;
  return steps;
}

std::vector<std::string_view> unfilled_setup_steps(const SetupSteps& s) {
  std::vector<std::string_view> missing;
  // An empty std::function tests false, so its name is added; the order of the calls below is the
  // order of the answer.
  const auto note = [&missing](const auto& step, std::string_view name) {
    if (!step) missing.push_back(name);
  };
  note(s.load_health_state, "load_health_state");
  note(s.record_previous_crash, "record_previous_crash");
  note(s.build_status_bar_icon, "build_status_bar_icon");
  note(s.start_health_task, "start_health_task");
  note(s.restore_stored_session, "restore_stored_session");
  note(s.start_speedtest_scheduler, "start_speedtest_scheduler");
  note(s.start_backup_scheduler, "start_backup_scheduler");
  note(s.start_update_task, "start_update_task");
  note(s.start_notification_poll_loop, "start_notification_poll_loop");
  note(s.start_guidance_overlay_task, "start_guidance_overlay_task");
  note(s.start_watchdog, "start_watchdog");
  note(s.start_control_banner_task, "start_control_banner_task");
  note(s.start_auth_background_task, "start_auth_background_task");
  note(s.restore_local_stop, "restore_local_stop");
  note(s.start_agent_runtime_task, "start_agent_runtime_task");
  return missing;
}

// A step added to the table and not to the list above would never be checked.
static_assert(sizeof(SetupSteps) == 15 * sizeof(std::function<void()>),
              "every step of SetupSteps is named in unfilled_setup_steps");

void setup(const App& app, const SetupSteps& steps, std::function<void(SetupOutcome)> finished) {
  // A failure here is only printed; the steps below still run.
  if (auto loaded = steps.load_health_state(app); !loaded) {
    std::cerr << preferences_not_loaded_text << loaded.error() << std::endl;
  }

  steps.record_previous_crash(app);

  if (steps.build_status_bar_icon(app)) {
    record_diagnostic(app, "TRAY", "READY");
    // Must be marked before finish_setup, which reads it to decide whether the window is shown.
    mark_tray_available(app);
    if (starts_hidden(app)) hide_main_window(app);
  } else {
    record_diagnostic(app, "TRAY", "FAILED");
  }

  steps.start_health_task(app);

  // The later steps wait for the restore, the main loop does not: they run from `resume`.
  auto later = std::make_shared<const SetupSteps>(steps);
  // Shared because std::function may copy the callback: with a flag in each copy, two copies could
  // both run the later steps. It is a plain bool, which relies on `resume` being called on the
  // main thread.
  auto resumed = std::make_shared<bool>(false);
  steps.restore_stored_session(app, [&app, later, resumed, finished = std::move(finished)] {
    // The flag is set before the steps run, so a second call, even one made during them, does
    // nothing.
    if (std::exchange(*resumed, true)) return;
    auto outcome = finish_setup(app, *later);
    if (outcome) setup_ended(app);
    finished(std::move(outcome));
  });
}

SetupOutcome setup(const App& app, const SetupSteps& steps) {
  // Filled when the hook ends inside this call; a later end reports a failure itself.
  struct Progress {
    // Empty means the hook has not ended yet, which differs from holding a success.
    std::optional<SetupOutcome> outcome;
    bool returned = false;
  };
  // Shared with the callback, which may run after this function has returned.
  auto progress = std::make_shared<Progress>();
  setup(app, steps, [&app, progress](SetupOutcome outcome) {
    if (!progress->returned) {
      progress->outcome = std::move(outcome);
      return;
    }
    // The caller has already been told success, so ending the process is the only way left to act
    // on the error.
    if (!outcome) fail_start(&app, outcome.error());
  });
  // Set only after the inner call: a callback run during it stores its outcome, a later one takes
  // the fail_start path.
  progress->returned = true;
  // Restore over within the call: the stored outcome, error included. Still waiting: success for
  // now.
  return progress->outcome.value_or(SetupOutcome{});
}

SetupOutcome setup(const App& app) { return setup(app, app.get<const SetupSteps>()); }

}  // namespace velmo::core
