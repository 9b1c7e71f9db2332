// The engine's automation: a WebDriver session (WebKitWebDriver) driving one window of the
// program in the program's own engine. Test builds only; the host calls these when its
// options ask for automation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace velmo::platform {

// Whether and how a driver may take a window (part of the host's options).
struct AutomationOptions {
  bool enabled = false;
  // The window whose view a session gets; its view is created as controlled by automation.
  std::string window_label;
  // What the session tells the driver about the program.
  std::string application_name;
  std::string application_version;  // "major.minor.micro"; missing parts read as 0
};

namespace webview {

// True for the one view a session may take: window `window_label`'s own view (never a
// child view) while automation is on.
bool controlled_by_automation(const AutomationOptions& options, std::string_view window_label, bool child);

// "1.4.2" as {1, 4, 2}; a part that does not read as a whole number counts as 0.
struct ApplicationVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t micro = 0;
};
ApplicationVersion parse_application_version(std::string_view text);

// Main thread: allows automation on `context`. Each session that starts gets the
// application's name and version, and its request for a browsing context is answered
// with `target_view()` (the driven window's view; nullptr while it has none, which the
// session reports as a failure to the driver).
void allow_automation(WebKitWebContext* context, const AutomationOptions& options,
                      std::function<WebKitWebView*()> target_view);

}  // namespace webview
}  // namespace velmo::platform
