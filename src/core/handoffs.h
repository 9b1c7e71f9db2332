// Core's calls into the subsystems, in one place. Every entry starts with a safe default
// (it does nothing, or gives the cautious answer), so core runs with no module at all; a
// module's registration replaces the entries it owns (see core/module_registry.h). Start-up
// places the result in the App, and core reaches it only through handoffs(app).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "control/control_state.h"
#include "core/app.h"
#include "platform/tray_icon.h"

namespace velmo::core {

// A notice given whole (not from the catalogue): its texts, its section of the page and its
// category, which picks the preference switch ("HEALTH", "ASSISTANCE", "UPDATE", "INFORMATION").
struct NoticeText {
  std::string_view title;
  std::string_view message;
  std::string_view section;
  std::string_view category;
};

struct Handoffs {
  // Agent: an assistance in progress on this computer is stopped locally and capture,
  // control and guidance end, before the program quits or its window hides. Never fails.
  // Main thread.
  std::function<void(const App&)> stop_local_session_on_quit = [](const App&) {};
  // Agent: the guide frame is removed and the guidance overlay hidden. Main thread.
  std::function<void(const App&)> clear_guidance = [](const App&) {};
  // Agent: the buttons the technician still holds are let go. The caller holds `record`
  // under the ControlState lock. Any thread.
  std::function<void(control::RemoteControl& record)> release_pressed_buttons = [](control::RemoteControl&) {};

  // Computer care: posts the catalogue notice `code` under `key`, unless that key is still
  // cooling down or the notice is refused; silent either way. Any thread.
  std::function<void(const App&, std::string_view code, std::string_view key, std::uint64_t cooldown_seconds)>
      send_notification = [](const App&, std::string_view, std::string_view, std::uint64_t) {};
  // Computer care: posts `notice` under `key` by the same rules as a catalogue notice. Any
  // thread.
  std::function<void(const App&, const NoticeText& notice, std::string_view key, std::uint64_t cooldown_seconds)>
      post_notice = [](const App&, const NoticeText&, std::string_view, std::uint64_t) {};
  // Computer care: the status-bar icon's handlers, by menu entry id and icon event. Main
  // thread.
  std::function<void(const App&, std::string_view item_id)> on_tray_menu_event = [](const App&, std::string_view) {};
  std::function<void(const App&, const platform::TrayIconEvent& event)> on_tray_icon_event =
      [](const App&, const platform::TrayIconEvent&) {};
  // Computer care (backup): asks a running backup to stop before its next file; the next
  // run clears the request when it starts. Any thread.
  std::function<void(const App&)> request_backup_cancel = [](const App&) {};

  // Updates: starts an update check in the background and returns at once. Any thread.
  std::function<void(const App&)> start_update_check = [](const App&) {};
  // Updates: whether the relaunch record of an update installed while hidden asks for a
  // hidden start (the record is read once). Main thread.
  std::function<bool(const App&)> relaunch_record_says_hidden = [](const App&) { return false; };
};

// The hand-offs placed in `app`, or the defaults when start-up placed none.
const Handoffs& handoffs(const App& app);

}  // namespace velmo::core
