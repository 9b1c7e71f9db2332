/*
 * Turns clicks on the status-bar icon and its menu into actions on the main window, and keeps the
 * icon's tooltip in step with the assistance state. Both event handlers go through open_section
 * and drop its answer, while other callers can read the error text it returns. The file keeps no
 * state: the web view host, the icons and the quit hook are looked up in the App at each call.
 */
#include "health/status_bar_handlers.h"

#include <array>

#include "common/failure.h"
#include "core/main_thread_call.h"
#include "core/main_window.h"
#include "core/quit_hook.h"
#include "core/tray.h"
#include "engine/remote_runtime_state.h"
#include "health/health_texts.h"
#include "health/notices.h"
#include "platform/web_view.h"
#include "updates/updates_commands.h"

namespace velmo::health {
namespace {

// The menu entries that open a section, and the section each opens.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> section_entries = {{
    {"open", home_section},
    {"notifications", notifications_section},
    {"assistance", assistance_section},
    {"preferences", settings_section},
    {"updates", settings_section},
}};

}  // namespace

std::expected<void, std::string> open_section(const core::App& app, std::string_view section) {
  // Checked before the window is touched, so an unknown section brings nothing to the front.
  if (!is_notice_section(section)) return Failure(section_incorrect_text);
  if (auto shown = core::show_main_window(app); !shown) return shown;
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr) return Failure(navigation_unavailable_text);
  auto sent = host->emit("dudadu:navigate", Json(std::string(section)),
                         platform::EmitTargets::to(std::string(core::main_window_label)));
  if (!sent) return Failure(navigation_unavailable_text);
  return {};
}

void on_tray_menu_event(const core::App& app, std::string_view item_id) {
  for (const auto& [entry, section] : section_entries) {
    if (entry != item_id) continue;
    (void)open_section(app, section);  // a missing window or page shows nothing here
    // Runs even if the section could not be opened. "preferences" opens the same section without
    // starting a check.
    if (entry == "updates") updates::start_update_check(app);
    return;
  }
  // The local stop and the exit, as the quit command does them.
  if (item_id == "quit") app.get<core::QuitHook>().local_stop_and_exit(0);
}

void on_tray_icon_event(const core::App& app, const platform::TrayIconEvent& event) {
  // Acting on the release alone keeps one click, a press and then a release, from opening the
  // section twice.
  if (event.kind != platform::TrayIconEvent::Kind::Click || event.button != platform::TrayMouseButton::Left ||
      event.state != platform::TrayButtonState::Up) {
    return;
  }
  (void)open_section(app, "Accueil");
}

std::string_view tray_tooltip_text(bool assistance_in_progress) {
  return assistance_in_progress ? tooltip_assistance_text : tooltip_idle_text;
}

void refresh_tray_tooltip(const core::App& app) {
  auto* icons = app.find<platform::TrayIcons>();
  if (icons == nullptr) return;
  (void)icons->set_tooltip(core::tray_icon_id, tray_tooltip_text(engine::assistance_in_progress(app)));
}

void clear_window_attention(const core::App& app) {
  if (auto* host = app.find<platform::WebViewHost>()) {
    (void)core::queue_on_main_thread(app, [host] {
      // Looked up again here because this runs later, when the window may already be gone.
      if (!host->exists(core::main_window_label)) return;
      (void)host->set_always_on_top(core::main_window_label, false);
      (void)host->clear_user_attention(core::main_window_label);
    });
  }
  // Runs at once on the caller's thread, so the tooltip can change before the queued window work
  // is done.
  refresh_tray_tooltip(app);
}

}  // namespace velmo::health
