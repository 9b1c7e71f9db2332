/*
 * Decides what happens to an address the portal view is asked to open: load it, turn it into an
 * event for the main window, open it with the system, or drop it. The two frame navigation
 * functions answer true to let the view load the address itself. The signed-in flag follows the
 * pages met: a refused sign-in page clears it, a finished load of a portal path sets it.
 */
#include "web_view/navigation_policy.h"

#include <array>
#include <optional>
#include <utility>

#include "web_view/portal_view.h"
#include "common/url.h"
#include "platform/url_opener.h"
#include "web_view/portal_address.h"
#include "web_view/web_view_state.h"

namespace velmo::web_view {
namespace {

struct DeepLink {
  std::string_view path;
  std::string_view screen;
};
constexpr std::array<DeepLink, 2> deep_links = {{
    {"/dudadu/ouvrir/demandes", "Assistance#requests"},
    {"/dudadu/ouvrir/aide-a-distance", "Assistance#remote"},
}};
constexpr std::array<std::string_view, 3> sign_in_pages = {"/connexion", "/login", "/dudadu/connexion"};

std::optional<std::string_view> deep_link_screen(std::string_view path) {
  for (const auto& link : deep_links) {
    if (link.path == path) return link.screen;
  }
  return std::nullopt;
}

bool is_sign_in_page(std::string_view path) {
  for (const auto page : sign_in_pages) {
    if (page == path) return true;
  }
  return false;
}

// An address with another scheme, http included, is dropped once the portal rules have refused it.
bool handed_to_system(std::string_view scheme) { return scheme == "https" || scheme == "mailto" || scheme == "tel"; }

void emit_to_main(const core::App& app, std::string_view event, const Json& payload) {
  if (auto* host = app.find<platform::WebViewHost>()) {
    (void)host->emit(event, payload, platform::EmitTargets::to("main"));
  }
}

void open_with_system(const core::App& app, const std::string& url) {
  if (auto* opener = app.find<platform::UrlOpener>()) (void)opener->open(url);
}

void set_web_signed_in(const core::App& app, bool signed_in) {
  auto* state = app.find<WebViewState>();
  if (state == nullptr) return;
  if (auto record = state->lock()) record->web_signed_in = signed_in;
}

}  // namespace

bool on_web_navigation(const core::App& app, std::string_view origin, const std::string& url) {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  const bool own = has_portal_origin(url, origin);
  if (own) {
    // Tested before allowed_portal_url, so a deep link becomes an event and the view stays where
    // it is: /dudadu/ouvrir/demandes sends Assistance#requests.
    if (const auto screen = deep_link_screen(parsed->path)) {
      emit_to_main(app, navigate_event, Json(std::string(*screen)));
      return false;
    }
  }
  if (allowed_portal_url(url, origin)) return true;
  // Limited to the portal's own origin so that another site's /login does not clear the flag. Must
  // stay ahead of handed_to_system, or an https sign-in page would also open through the system.
  if (own && is_sign_in_page(parsed->path)) {
    set_web_signed_in(app, false);
    emit_to_main(app, web_signed_out_event, Json(nullptr));
    return false;
  }
  if (handed_to_system(parsed->scheme)) open_with_system(app, url);
  return false;
}

bool on_web_sub_frame_navigation(std::string_view origin, const std::string& url) {
  return allowed_portal_url(url, origin);
}

void on_web_new_window(const core::App& app, std::string_view origin, const std::string& url) {
  if (allowed_portal_url(url, origin)) {
    // The address is loaded in the existing portal view instead of a new window; without that view
    // the request is dropped.
    if (auto* host = app.find<platform::WebViewHost>();
        host != nullptr && host->child_exists(web_view::portal_view_label)) {
      (void)host->navigate_child(web_view::portal_view_label, url);
    }
    return;
  }
  const auto parsed = parse_url(url);
  if (parsed && handed_to_system(parsed->scheme)) open_with_system(app, url);
}

void on_web_page_load(const core::App& app, const std::string& url, platform::PageLoadKind kind) {
  if (kind != platform::PageLoadKind::Finished) return;
  const auto parsed = parse_url(url);
  if (!parsed) return;
  // A path that normalize_portal_path refuses leaves the flag as it was; the location event goes
  // out either way.
  if (normalize_portal_path(parsed->path)) set_web_signed_in(app, true);
  emit_to_main(app, web_location_event, Json{{"path", parsed->path_and_query()}, {"title", nullptr}});
}

}  // namespace velmo::web_view
