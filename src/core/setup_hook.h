// The set-up hook: run once on the main thread when the event loop is ready and the main
// window exists (hidden). It loads the computer-care state, notes a crash of the previous
// run, builds the status-bar icon, starts the background tasks and the watchdog, restores
// the stored session and the agent's local stop, and decides whether the main window is
// shown. The order is fixed: later steps rely on earlier ones. The session restore reads
// the key store off the main thread; the hook waits for it without holding the main loop.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace velmo::core {

// The steps the hook runs, in its order. The core's own steps are core's; the module
// entries (marked with their owner) are put in by the module's registration
// (core/module_registry.h) and have no default: start-up refuses to go on while one is
// empty. Tests replace any of them to watch the order.
struct SetupSteps {
  // Health: loads the computer-care state; after a failure the run goes on with health
  // sharing off, in memory only, and the hook says the error on standard error.
  std::function<std::expected<void, std::string>(const App&)> load_health_state;
  std::function<void(const App&)> record_previous_crash;
  std::function<std::expected<void, std::string>(const App&)> build_status_bar_icon;
  std::function<void(const App&)> start_health_task;  // health
  // Auth: calls `resume` on the main thread once the restore is over, at once or later;
  // the later steps wait for it while the main loop goes on.
  std::function<void(const App&, std::function<void()> resume)> restore_stored_session;
  std::function<void(const App&)> start_speedtest_scheduler;                       // health
  std::function<void(const App&)> start_backup_scheduler;                          // backup
  std::function<void(const App&)> start_update_task;                               // updates
  std::function<void(const App&)> start_notification_poll_loop;                    // health
  std::function<void(const App&)> start_guidance_overlay_task;                     // guidance
  std::function<bool(const App&)> start_watchdog;                                  // false: no thread (ignored)
  std::function<void(const App&)> start_control_banner_task;                       // control
  std::function<void(const App&)> start_auth_background_task;                      // auth
  std::function<std::expected<void, std::string>(const App&)> restore_local_stop;  // engine
  std::function<void(const App&)> start_agent_runtime_task;                        // engine
};

// The core's steps, with the module entries empty.
SetupSteps core_setup_steps();

// The names of the steps left empty, in the hook's order.
std::vector<std::string_view> unfilled_setup_steps(const SetupSteps& steps);

// What the hook ends with: nothing, or the error text that ends the start (only the
// local-stop restore gives one).
using SetupOutcome = std::expected<void, std::string>;

// Runs the hook on the main thread. Steps 1 to 5 run at once; when the session restore
// waits, the hook goes back to the main loop and steps 6 to 11 run once the restore
// resumes it. `finished` is called on the main thread after the last step; on success,
// second launches kept meanwhile are served first (setup_ended).
void setup(const App& app, const SetupSteps& steps, std::function<void(SetupOutcome)> finished);

// The same, answering the outcome when the hook ended within the call; when it waits, this
// answers success for now and a later failure ends the start (core/start_failure.h). Without
// `steps`, the steps start-up placed in the App (a missing table is a programming error).
SetupOutcome setup(const App& app, const SetupSteps& steps);
SetupOutcome setup(const App& app);

}  // namespace velmo::core
