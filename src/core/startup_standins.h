// Stand-ins for operations of subsystems that are not built yet, called by start-up, the
// set-up hook, the main window and the status-bar menu. Each does nothing, or the least
// its caller relies on; the subsystem that owns the operation replaces it, and its call
// sites then call the real one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_state.h"
#include "core/app.h"
#include "platform/tray_icon.h"

namespace velmo::core::standins {

// Computer care: the preferences and notices stay at their start values (the defaults).
std::expected<void, std::string> load_health_state(const App& app);
// Background loops of computer care, the updates, the account and the agent: not yet.
void start_health_task(const App& app);
void start_speedtest_scheduler(const App& app);
void start_backup_scheduler(const App& app);
void start_update_task(const App& app);
void start_notification_poll_loop(const App& app);
void start_guidance_overlay_task(const App& app);
void start_control_banner_task(const App& app);
void start_auth_background_task(const App& app);
void start_agent_runtime_task(const App& app);
// The status-bar menu's update check: not yet.
void start_update_check(const App& app);

// The relaunch record of an update installed while hidden: there is none yet.
bool relaunch_record_says_hidden(const App& app);

// The agent's local stop before quitting or hiding: a reported session is recorded as
// stopped (memory and marker file) and paused; then remote control, guidance and capture
// are torn down. Never fails.
void stop_local_session_on_quit(const App& app);
// Removes the guide frame and hides the guidance overlay.
void clear_guidance(const App& app);
// Clears the pressed-button flags of the held record (no input can be injected yet, so
// there is no mouse-up to post).
void release_pressed_buttons(control::RemoteControl& record);

// The notification centre's catalogue notice `code` under `key` and `cooldown_seconds`:
// kept in the notice list (in memory) and shown as a desktop notice when the preferences
// allow it. Only "BACKGROUND" is known.
void send_notification(const App& app, std::string_view code, std::string_view key, std::uint64_t cooldown_seconds);

}  // namespace velmo::core::standins
