// The status-bar icon: its menu and its construction at set-up. The handlers of its menu
// and of the icon are computer care's, reached through the hand-offs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "common/product.h"
#include "platform/tray_icon.h"

namespace velmo::core {

inline constexpr std::string_view tray_icon_id = "velmo-dudadu";
inline constexpr std::string_view tray_tooltip = product_name;

// The nine entries of the menu, in the order they are shown.
std::vector<platform::TrayMenuEntry> status_bar_menu();

// Builds the icon with its menu and handlers (main thread). The detail of a failure is
// the platform's; the set-up hook only records that it failed.
std::expected<void, std::string> build_status_bar_icon(const App& app);

// The status bar said, once the icon was built, that it has nowhere to show it: there is
// no icon after all, so closing the main window really closes it, and a hidden main
// window (a hidden start, or closed to the background) shows (main thread).
void on_status_bar_icon_lost(const App& app);

// A status-bar host came back after a loss: the icon shows again, so closing the main
// window hides it once more (main thread).
void on_status_bar_icon_back(const App& app);

}  // namespace velmo::core
