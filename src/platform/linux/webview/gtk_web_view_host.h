// The web-view framework on GTK 3 and WebKitGTK: GtkWindows holding WebKitWebViews, the
// private scheme serving the embedded assets under the content security policy, the
// command channel (a script message handler with reply, local views only) and events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/app_config.h"
#include "platform/url_opener.h"
#include "platform/web_view.h"

namespace velmo::platform {

struct GtkWebViewOptions {
  // Opens the addresses that local pages hand to the URL-opening command; none: refused.
  std::shared_ptr<UrlOpener> url_opener;
  // Keeps no website data on disk (tests and benchmarks).
  bool ephemeral = false;
  // The engine's inspector; off unless asked (never in release builds).
  bool developer_extras = false;
};

class GtkWebViewHost final : public WebViewHost {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread. An error text
  // when there is no display to show windows on.
  static std::expected<std::shared_ptr<GtkWebViewHost>, std::string> create(
      std::shared_ptr<const core::AppConfig> config, GtkWebViewOptions options = {});
  ~GtkWebViewHost() override;

  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_user_agent(UserAgentOptions options) override;
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;

  std::expected<void, std::string> create_window(WindowSettings settings) override;
  bool exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;
  std::expected<void, std::string> close(std::string_view label) override;
  std::expected<void, std::string> destroy(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) const override;
  std::expected<bool, std::string> is_minimized(std::string_view label) const override;
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) override;
  std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  std::expected<void, std::string> request_user_attention(std::string_view label) override;
  std::expected<void, std::string> set_position(std::string_view label, LogicalPosition position) override;
  std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override;
  std::expected<void, std::string> set_physical_position(std::string_view label, PhysicalPosition position) override;
  std::expected<void, std::string> set_physical_size(std::string_view label, PhysicalSize size) override;
  std::expected<double, std::string> scale_factor(std::string_view label) const override;
  std::expected<std::vector<Monitor>, std::string> available_monitors(std::string_view label) const override;
  std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) const override;
  double content_top_inset(std::string_view label) const override;

  std::expected<void, std::string> create_child_view(ChildViewSettings settings) override;
  bool child_exists(std::string_view label) const override;
  std::expected<void, std::string> set_child_bounds(std::string_view label, ViewRect bounds) override;
  std::expected<void, std::string> show_child(std::string_view label) override;
  std::expected<void, std::string> hide_child(std::string_view label) override;
  std::expected<void, std::string> navigate_child(std::string_view label, std::string_view url) override;
  std::expected<void, std::string> reload_child(std::string_view label) override;
  std::expected<void, std::string> evaluate_in_child(std::string_view label, std::string_view script) override;
  std::expected<void, std::string> close_child(std::string_view label) override;

  std::expected<void, std::string> emit(std::string_view event, const Json& payload,
                                        const EmitTargets& targets = EmitTargets::all()) override;

  // ---- For tests and benchmarks (main thread) ----
  // Runs `body` as the body of an async function in the page of window `label` (or of a
  // child view when `child` is true) and waits, running the main loop, for its JSON result.
  std::expected<Json, std::string> run_script(std::string_view label, std::string_view body,
                                              std::chrono::milliseconds limit, bool child = false);
  // Runs the main loop until `done` answers true or `limit` has passed; answers `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // True once the first load of the window's page has finished.
  bool page_loaded(std::string_view label) const;
  // The engine's own user agent and the macOS form local windows present.
  std::string engine_user_agent() const;

  struct Impl;

 private:
  explicit GtkWebViewHost(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The macOS form of an engine user agent: its platform token becomes that of Safari on
// macOS ("(Macintosh; Intel Mac OS X 10_15_7)").
std::string macos_user_agent(std::string_view engine_user_agent);

}  // namespace velmo::platform
