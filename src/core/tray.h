// The status-bar icon: its menu, its construction at set-up and the handlers of its menu
// and of the icon itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/tray_icon.h"

namespace velmo::core {

inline constexpr std::string_view tray_icon_id = "velmo-dudadu";
inline constexpr std::string_view tray_tooltip = "Mon Velmo";
inline constexpr std::string_view product_name = "Mon Velmo";

// The nine entries of the menu, in the order they are shown.
std::vector<platform::TrayMenuEntry> status_bar_menu();

// Builds the icon with its menu and handlers (main thread). The detail of a failure is
// the platform's; the set-up hook only records that it failed.
std::expected<void, std::string> build_status_bar_icon(const App& app);

// The status bar said, once the icon was built, that it has nowhere to show it: there is
// no icon after all, so closing the main window really closes it and a hidden start
// shows the window (main thread).
void on_status_bar_icon_lost(const App& app);

// The menu's handler, by entry id: the sections open the main window there, "updates"
// also starts an update check, "quit" stops an assistance locally and ends the program.
void on_tray_menu_event(const App& app, std::string_view item_id);
// The icon's handler: the left button's release opens the main window at "Accueil".
void on_tray_icon_event(const App& app, const platform::TrayIconEvent& event);

// The notices' sections, in the page's order.
bool is_notice_section(std::string_view section);
// Shows the main window and asks the page to open `section`.
std::expected<void, std::string> open_section(const App& app, std::string_view section);

}  // namespace velmo::core
