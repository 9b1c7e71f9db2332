/*
 * Builds the status-bar icon from a fixed menu and the configured window image, and reacts when
 * the icon disappears or returns. Menu and icon events are passed on to the hand-offs placed in
 * the App, while loss and return are handled here. Both update the tray availability mark, and a
 * loss also brings a hidden main window back.
 */
#include "core/tray.h"

#include <array>

#include "common/failure.h"
#include "core/app_config.h"
#include "core/diagnostics.h"
#include "core/handoffs.h"
#include "core/main_window.h"
#include "platform/web_view.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

platform::TrayMenuEntry item(std::string_view id, std::string text, bool enabled = true) {
  return {false, std::string(id), std::move(text), enabled};
}

// Disabled and without an id, so it names no action for the menu handler.
platform::TrayMenuEntry separator() { return {true, "", "", false}; }

// The configuration's default window icon; start-up places the configuration in the App.
std::optional<platform::TrayImage> default_window_icon(const App& app) {
  const auto* config = app.find<const AppConfig>();
  if (config == nullptr || config->default_icon.rgba.empty()) return std::nullopt;
  const WindowIcon& icon = config->default_icon;
  return platform::TrayImage{icon.width, icon.height, std::string(icon.rgba)};
}

}  // namespace

// The ids are what the menu handler receives, so a changed id needs the same change there. The
// title entry is disabled and serves as a heading.
std::vector<platform::TrayMenuEntry> status_bar_menu() {
  return {
      item("title", std::string(product_name), false),
      separator(),
      item("open", std::string(tray_open_text) + std::string(product_name)),
      item("notifications", std::string(tray_notifications_text)),
      item("assistance", std::string(tray_assistance_text)),
      item("updates", std::string(tray_updates_text)),
      item("preferences", std::string(tray_preferences_text)),
      separator(),
      item("quit", std::string(tray_quit_text) + std::string(product_name)),
  };
}

std::expected<void, std::string> build_status_bar_icon(const App& app) {
  auto* icons = app.find<platform::TrayIcons>();
  if (icons == nullptr) return Failure(tray_icon_unavailable_text);
  platform::TrayIconSpec spec;
  spec.id = tray_icon_id;
  spec.tooltip = tray_tooltip;
  spec.menu = status_bar_menu();
  spec.menu_on_left_click = false;
  spec.image = default_window_icon(app);
  // The four callbacks keep a reference to the App, which must therefore outlive the icon.
  spec.on_menu_event = [&app](const std::string& id) { handoffs(app).on_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const platform::TrayIconEvent& event) { handoffs(app).on_tray_icon_event(app, event); };
  spec.on_unavailable = [&app](const std::string&) { on_status_bar_icon_lost(app); };
  spec.on_available = [&app] { on_status_bar_icon_back(app); };
  return icons->build(std::move(spec));
}

void on_status_bar_icon_lost(const App& app) {
  record_diagnostic(app, "TRAY", "FAILED");
  // Done before the early returns below, so the mark is right even when there is no window to
  // show.
  mark_tray_unavailable(app);
  // Without the icon a hidden window has no way back to the user, whether the start was
  // hidden or the user closed the window to the background.
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr || !host->exists(main_window_label)) return;
  // Only a confirmed visible window is left alone; if the visibility cannot be read, the window is
  // shown anyway.
  if (const auto visible = host->is_visible(main_window_label); visible && *visible) return;
  [[maybe_unused]] auto shown = host->show(main_window_label);
}

void on_status_bar_icon_back(const App& app) {
  record_diagnostic(app, "TRAY", "READY");
  mark_tray_available(app);
}

}  // namespace velmo::core
