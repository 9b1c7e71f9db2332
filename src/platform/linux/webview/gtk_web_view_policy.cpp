// What views may do: where they navigate, which responses they show, that they open no
// window, which devices they get, and the settings and user agent they run with.
#include "platform/linux/webview/gtk_web_view_host_impl.h"

#include <string_view>

#include "common/url.h"

namespace velmo::platform {

using gtk_host::uri_of;

namespace {

bool same_origin(const std::string& url, const char* page) {
  if (page == nullptr) return false;
  const auto target = parse_url(url);
  const auto current = parse_url(page);
  return target && current && target->origin() != "null" && target->origin() == current->origin();
}

}  // namespace

bool GtkWebViewHost::Impl::View::allows_navigation(const std::string& url, bool by_user) const {
  // Local views never leave our scheme; server views never come to it.
  if (local) return is_local_page_url(url);
  if (is_local_page_url(url)) return false;
  if (!on_navigation) return true;
  if (by_user || !on_sub_frame_navigation) return on_navigation(url);
  // The engine does not say which frame a navigation is for. One that no user started and
  // that leaves the origin of the view's page is what a page's embedded frames do (a map,
  // a video, a payment form): the sub-frame rule decides, so such a load never reaches
  // the system browser. Within the page's origin (its own redirects, to its sign-in page
  // among them) the main-frame rule still decides.
  if (on_sub_frame_navigation(url)) return true;
  const char* page = webkit_web_view_get_uri(web_view);
  if (page == nullptr || *page == '\0' || same_origin(url, page)) return on_navigation(url);
  return false;
}

// Started by the user: a click, a form sent, or anything done in answer to a user's gesture.
static bool started_by_user(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return true;
    default:
      return webkit_navigation_action_is_user_gesture(action) != FALSE;
  }
}

std::string GtkWebViewHost::Impl::local_user_agent() const {
  std::lock_guard hold(handlers_mutex);
  return user_agent.local.empty() ? macos_user_agent(engine_user_agent) : user_agent.local;
}

std::string GtkWebViewHost::Impl::server_user_agent() const {
  {
    std::lock_guard hold(handlers_mutex);
    if (!user_agent.server.empty()) return user_agent.server;
  }
  return local_user_agent();
}

namespace {

// Turns off the engine feature named `identifier`; a name this engine does not know
// changes nothing.
void turn_off_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

WebKitSettings* GtkWebViewHost::Impl::new_settings(bool local) const {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, local);
  webkit_settings_set_enable_webrtc(settings, local);
  // A link to another site is handed to the browser, which resolves its host itself: the
  // engine looks up no name ahead of a click (the setting is deprecated, hence by name).
  g_object_set(settings, "enable-dns-prefetching", FALSE, nullptr);
  // Nor does it open a connection to a followed link's host at the click, before the
  // navigation is decided (a refused one included): only the navigation it loads connects.
  turn_off_feature(settings, "LinkPreconnect");
  const std::string agent = local ? local_user_agent() : server_user_agent();
  webkit_settings_set_user_agent(settings, agent.c_str());
  return settings;
}

gboolean GtkWebViewHost::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<View*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const std::string url = uri_of(webkit_navigation_action_get_request(action));
      if (shielded_or(false, [&] { return view->allows_navigation(url, started_by_user(action)); })) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // No page ever opens a window; a server view's owner is told of the address.
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const std::string url = uri_of(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (!view->local && view->on_new_window) shielded([&] { view->on_new_window(url); });
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded: a response the view cannot show is dropped.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean GtkWebViewHost::Impl::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* view = static_cast<View*>(data);
  // A local page may share a screen (the assistance runs in the page); nothing else is
  // granted, and server pages get no device at all.
  if (view->local && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media) &&
        !webkit_user_media_permission_is_for_audio_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* GtkWebViewHost::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->impl->shield([&] {
    const std::string url = uri_of(webkit_navigation_action_get_request(action));
    if (!view->local && view->on_new_window) view->on_new_window(url);
  });
  return nullptr;
}

std::string macos_user_agent(std::string_view engine_user_agent) {
  constexpr std::string_view kMacPlatform = "(Macintosh; Intel Mac OS X 10_15_7)";
  const std::size_t open = engine_user_agent.find('(');
  const std::size_t close = engine_user_agent.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return "Mozilla/5.0 " + std::string(kMacPlatform) +
           " AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
  }
  return std::string(engine_user_agent.substr(0, open)) + std::string(kMacPlatform) +
         std::string(engine_user_agent.substr(close + 1));
}

}  // namespace velmo::platform
