// The main window "main": showing it, its close request (hide to the background while the
// status-bar icon exists), a second launch of the program and the hidden start.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/web_view.h"

namespace velmo::core {

inline constexpr std::string_view main_window_label = "main";

// The engine arguments every window made at run time carries (the engine ignores them).
inline constexpr std::string_view run_time_browser_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion,"
    "IntensiveWakeUpThrottling --disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// True when `arguments` holds "--background" as a whole argument.
bool has_background_switch(const std::vector<std::string>& arguments);

// Shows, unminimises and raises the main window; "Fenêtre indisponible." when it is
// missing or cannot be shown. Any thread (the work is done on the main thread).
std::expected<void, std::string> show_main_window(const App& app);

// The window-event handler of every window; acts on the close request of "main" only.
void on_main_window_event(const App& app, platform::WindowEvent& event);

// Where start-up stands for second launches; read and written on the main thread only. A
// second launch that comes before set-up has ended (the main window may not exist yet,
// and a hidden start has not been decided) is kept and served at its end.
struct StartupProgress {
  bool setup_ended = false;
  bool show_requested = false;
};

// This process's command line, its own path first, placed by start-up with the progress
// of its set-up (without one, a second launch is served at once).
struct LaunchArguments {
  std::vector<std::string> arguments;
  std::shared_ptr<StartupProgress> progress;
};

// A later start of the program handed its command line over (any thread).
void on_second_instance(const App& app, const std::vector<std::string>& arguments, const std::string& working_folder);

// Set-up has ended: a second launch kept meanwhile shows the main window now. Main thread.
void setup_ended(const App& app);

// The user reopened the running application.
void on_reopen(const App& app);

// True when this start must not show the main window.
bool starts_hidden(const App& app);

// Whether the status-bar icon exists (false when the status lock is poisoned), its
// switch-on by the set-up hook, and its switch-off when the status bar turns out to have
// no host after all.
bool tray_available(const App& app);
void mark_tray_available(const App& app);
void mark_tray_unavailable(const App& app);

}  // namespace velmo::core
