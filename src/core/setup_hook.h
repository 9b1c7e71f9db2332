// The set-up hook: run once on the main thread when the event loop is ready and the main
// window exists (hidden). It loads the computer-care state, notes a crash of the previous
// run, builds the status-bar icon, starts the background tasks and the watchdog, restores
// the stored session and the agent's local stop, and decides whether the main window is
// shown. The order is fixed: later steps rely on earlier ones.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/app.h"

namespace velmo::core {

// The steps the hook runs, in its order; tests replace them to watch the order.
struct SetupSteps {
  std::function<std::expected<void, std::string>(const App&)> load_health_state;
  std::function<void(const App&)> record_previous_crash;
  std::function<std::expected<void, std::string>(const App&)> build_status_bar_icon;
  std::function<void(const App&)> start_health_task;
  std::function<void(const App&)> restore_stored_session;
  std::function<void(const App&)> start_speedtest_scheduler;
  std::function<void(const App&)> start_backup_scheduler;
  std::function<void(const App&)> start_update_task;
  std::function<void(const App&)> start_notification_poll_loop;
  std::function<void(const App&)> start_guidance_overlay_task;
  std::function<bool(const App&)> start_watchdog;  // false: no thread (ignored)
  std::function<void(const App&)> start_control_banner_task;
  std::function<void(const App&)> start_auth_background_task;
  std::function<std::expected<void, std::string>(const App&)> restore_local_stop;
  std::function<void(const App&)> start_agent_runtime_task;
};

// The program's steps.
SetupSteps default_setup_steps();

// Runs the hook. An error text (only from the local-stop restore) ends the start.
std::expected<void, std::string> setup(const App& app, const SetupSteps& steps = default_setup_steps());

}  // namespace velmo::core
