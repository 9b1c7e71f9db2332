// The web-view framework on GTK 3 and WebKitGTK: GtkWindows holding WebKitWebViews, the
// private scheme serving the embedded assets under the content security policy, the
// command channel (a script message handler with reply, local views only) and events.
//
// Widgets are touched on the main thread only. What other threads may ask (the queries of
// web_view.h) is answered from a record of the windows kept under a lock of its own and
// written on the main thread as windows appear, show, hide, load and go.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/webview/automation.h"
#include "platform/main_thread.h"
#include "platform/rtc.h"
#include "platform/url_opener.h"
#include "platform/web_view.h"

namespace velmo::platform {

struct GtkWebViewOptions {
  // Opens the addresses that local pages hand to the URL-opening command; none: refused.
  std::shared_ptr<UrlOpener> url_opener;
  // Keeps no website data on disk (tests and benchmarks).
  bool ephemeral = false;
  // Unless ephemeral: where the engine keeps its website data (local storage, salts,
  // cookies) and its caches (the HSTS store among them). Both are required.
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  // The engine's inspector; off unless asked (never in release builds).
  bool developer_extras = false;
  // Server certificates (PEM) the engine takes for one host each beyond the system's trust:
  // the local provider's in the tests of the real engine. Empty in the program.
  struct AllowedCertificate {
    std::string host;
    std::string pem;
  };
  std::vector<AllowedCertificate> allowed_certificates;
  // A WebDriver session may drive one window (test builds only).
  AutomationOptions automation;
  // The page's real-time media where the engine has none: its script and channel go to
  // local views only. None: local pages get neither.
  std::shared_ptr<RtcMedia> rtc;
};

// The engine's folders for program `name`: "<XDG data home>/<name>" and
// "<XDG cache home>/<name>".
struct WebEngineFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
WebEngineFolders default_web_engine_folders(std::string_view name);

class GtkWebViewHost final : public WebViewHost {
 public:
  // Initialises GTK on the calling thread, which must be the main thread of `main` (the
  // service outlives the host). Unless ephemeral, makes the engine's two folders
  // owner-only (0700) and narrows the process's file mode mask to owner-only, which the
  // engine's processes inherit, so the files they write there are 0600. An error text
  // when there is no display, an input is missing or a folder cannot be made private.
  static std::expected<std::shared_ptr<GtkWebViewHost>, std::string> create(MainThread& main, WebViewInputs inputs,
                                                                            GtkWebViewOptions options = {});
  ~GtkWebViewHost() override;

  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_user_agent(UserAgentOptions options) override;

  bool exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  WebViewResult<bool> is_visible(std::string_view label) const override;
  WebViewResult<bool> is_minimized(std::string_view label) const override;
  double content_top_inset(std::string_view label) const override;
  bool child_exists(std::string_view label) const override;

  // ---- For tests and benchmarks ----
  // Main thread: runs `body` as the body of an async function in the page of window
  // `label` (or of a child view when `child` is true) and waits, running the main loop,
  // for its JSON result.
  WebViewResult<Json> run_script(std::string_view label, std::string_view body, std::chrono::milliseconds limit,
                                 bool child = false);
  // Main thread: runs the main loop until `done` answers true or `limit` has passed;
  // answers `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Any thread: true once the first load of the window's page has finished.
  bool page_loaded(std::string_view label) const;
  // The engine's own user agent and the macOS form local windows present.
  std::string engine_user_agent() const;

  struct Impl;

 protected:
  EventTarget event_target(std::string_view label) const override;
  int run_impl(std::function<void()> on_ready) override;
  void quit_impl(int code) override;
  WebViewResult<> create_window_impl(WindowSettings settings) override;
  WebViewResult<> show_impl(std::string_view label) override;
  WebViewResult<> hide_impl(std::string_view label) override;
  WebViewResult<> close_impl(std::string_view label) override;
  WebViewResult<> destroy_impl(std::string_view label) override;
  WebViewResult<> focus_impl(std::string_view label) override;
  WebViewResult<> unminimize_impl(std::string_view label) override;
  WebViewResult<> set_always_on_top_impl(std::string_view label, bool on) override;
  WebViewResult<> set_ignore_cursor_events_impl(std::string_view label, bool ignore) override;
  WebViewResult<> request_user_attention_impl(std::string_view label) override;
  WebViewResult<> clear_user_attention_impl(std::string_view label) override;
  WebViewResult<> set_position_impl(std::string_view label, LogicalPosition position) override;
  WebViewResult<> set_size_impl(std::string_view label, LogicalSize size) override;
  WebViewResult<> set_physical_position_impl(std::string_view label, PhysicalPosition position) override;
  WebViewResult<> set_physical_size_impl(std::string_view label, PhysicalSize size) override;
  WebViewResult<double> scale_factor_impl(std::string_view label) const override;
  WebViewResult<std::vector<Monitor>> available_monitors_impl(std::string_view label) const override;
  WebViewResult<std::optional<Monitor>> current_monitor_impl(std::string_view label) const override;
  WebViewResult<> create_child_view_impl(ChildViewSettings settings) override;
  WebViewResult<> set_child_bounds_impl(std::string_view label, ViewRect bounds) override;
  WebViewResult<> show_child_impl(std::string_view label) override;
  WebViewResult<> hide_child_impl(std::string_view label) override;
  WebViewResult<> navigate_child_impl(std::string_view label, std::string_view url) override;
  WebViewResult<> reload_child_impl(std::string_view label) override;
  WebViewResult<> evaluate_in_child_impl(std::string_view label, std::string_view script) override;
  WebViewResult<> close_child_impl(std::string_view label) override;
  WebViewResult<> emit_impl(std::string_view event, const Json& payload, const EmitTargets& targets) override;

 private:
  GtkWebViewHost(MainThread& main, std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The macOS form of an engine user agent: its platform token becomes that of Safari on
// macOS ("(Macintosh; Intel Mac OS X 10_15_7)").
std::string macos_user_agent(std::string_view engine_user_agent);

}  // namespace velmo::platform
