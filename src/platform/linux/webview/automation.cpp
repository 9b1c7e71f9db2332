/*
 * Lets a WebDriver session take over a view the program already has. allow_automation ties a
 * heap-allocated state to the context's signal; when a session starts, on_automation_started
 * describes the program to it and connects on_create_web_view, which answers with the view that
 * target_view names. Both callbacks read that one state.
 */
#include "platform/linux/webview/automation.h"

#include <webkit2/webkit2.h>

#include <charconv>
#include <string>

namespace velmo::platform::webview {
namespace {

// Lives as long as the context's signal connection.
struct AutomationState {
  AutomationOptions options;
  std::function<WebKitWebView*()> target_view;
};

// The whole text must be digits: "4-beta" gives 0 rather than 4, as do an empty part and a number
// too large for 64 bits.
std::uint64_t version_part(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<AutomationState*>(data);
  WebKitWebView* view = state->target_view ? state->target_view() : nullptr;
  // The engine hands only views made for automation to a session.
  if (view == nullptr || !webkit_web_view_is_controlled_by_automation(view)) return nullptr;
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<AutomationState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->options.application_name.c_str());
  const ApplicationVersion version = parse_application_version(state->options.application_version);
  webkit_application_info_set_version(info, version.major, version.minor, version.micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), state);
}

}  // namespace

// Without the test for an empty option, a window with an empty label would match a label that was
// never set.
bool controlled_by_automation(const AutomationOptions& options, std::string_view window_label, bool child) {
  return options.enabled && !child && !options.window_label.empty() && window_label == options.window_label;
}

ApplicationVersion parse_application_version(std::string_view text) {
  ApplicationVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.micro};
  for (std::uint64_t* part : parts) {
    // "1.4" stops here with micro still 0; "1..2" reads as {1, 0, 2}, and a fourth part is
    // ignored.
    if (text.empty()) break;
    const auto dot = text.find('.');
    *part = version_part(text.substr(0, dot));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

void allow_automation(WebKitWebContext* context, const AutomationOptions& options,
                      std::function<WebKitWebView*()> target_view) {
  if (!options.enabled) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Holds its own copy of the options, so the caller's may go; the closure's destroy function
  // below deletes it when the signal is disconnected.
  auto* state = new AutomationState{options, std::move(target_view)};
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), state,
      +[](gpointer data, GClosure*) { delete static_cast<AutomationState*>(data); }, GConnectFlags(0));
}

}  // namespace velmo::platform::webview
