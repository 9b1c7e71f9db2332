// The handlers of the status-bar icon and its menu, and the section opener they and the
// notices use: the main window is shown and asked to open one of the notice sections.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app.h"
#include "health/health_texts.h"
#include "platform/tray_icon.h"

namespace velmo::health {

// Shows the main window and sends it `dudadu:navigate` with the section. "Rubrique
// incorrecte." for another section, "Fenêtre indisponible." without the window,
// "Navigation indisponible." when the event cannot be sent.
std::expected<void, std::string> open_section(const core::App& app, std::string_view section);

// By entry id: the sections open the main window there, "updates" also starts an update
// check, "quit" stops an assistance locally and ends the program with code 0; any other
// id does nothing. Main thread.
void on_tray_menu_event(const core::App& app, std::string_view item_id);

// The left button's release opens the main window at "Accueil"; nothing else does
// anything. Main thread.
void on_tray_icon_event(const core::App& app, const platform::TrayIconEvent& event);

// The tooltip for whether an assistance is in progress.
std::string_view tray_tooltip_text(bool assistance_in_progress);

// Sets the icon's tooltip to tell whether an assistance is in progress; nothing without
// an icon. Any thread.
void refresh_tray_tooltip(const core::App& app);

// Takes the main window out of always-on-top (handed to the main thread, not waited for),
// then refreshes the tooltip. Any thread.
void clear_window_attention(const core::App& app);

}  // namespace velmo::health
