// Web views for tests: records windows, child views, emitted events and scripts, and lets
// a test play a page's command call from window <label> through the same capability check
// as the real layer. Single-threaded like the main thread it stands for, except emit(),
// which any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/app_config.h"
#include "core/capabilities.h"
#include "platform/web_view.h"

namespace velmo::platform {

class FakeWebViewHost final : public WebViewHost {
 public:
  struct FakeWindow {
    WindowSettings settings;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool attention_requested = false;
    std::optional<LogicalPosition> position;
    LogicalSize size;
    std::optional<PhysicalPosition> physical_position;
    std::optional<PhysicalSize> physical_size;
  };
  struct FakeChildView {
    ChildViewSettings settings;
    bool visible = true;
    std::vector<std::string> navigations;  // urls given to navigate_child
    std::vector<std::string> scripts;      // scripts given to evaluate_in_child
    int reloads = 0;
  };
  struct EmittedEvent {
    std::string event;
    Json payload;
    std::vector<std::string> labels;  // empty: every local view
  };

  // The answer of a played command call; the responder may answer later, from any thread.
  class CallOutcome {
   public:
    std::optional<std::expected<Json, std::string>> answer() const;
    // Waits for the answer at most `limit`.
    std::optional<std::expected<Json, std::string>> wait(std::chrono::milliseconds limit) const;
    int answer_count() const;

   private:
    friend class FakeWebViewHost;
    struct State {
      mutable std::mutex mutex;
      mutable std::condition_variable changed;
      std::optional<std::expected<Json, std::string>> answer;
      int answers = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  // The capability check uses `config` (the application's own when none is given).
  FakeWebViewHost();
  explicit FakeWebViewHost(std::shared_ptr<const core::AppConfig> config);

  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_user_agent(UserAgentOptions options) override;
  // Creates the configured windows, calls on_ready and returns the quit code at once.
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

  // ---- For tests ----
  // Plays a call of `name` from the page of window `label` (a local page unless `origin`
  // says otherwise): capability check, then the command handler, as the real layer does.
  CallOutcome deliver_command(std::string_view label, std::string_view name, Json args = Json::object(),
                              core::PageOrigin origin = core::PageOrigin::Local);
  // Plays the user closing window `label` (the close request through the handlers).
  // True when the window was closed, false when a handler prevented it.
  bool request_close(std::string_view label);
  // Plays a navigation / page load in a child view or a server window; the policy's answer
  // (true when there is none).
  bool play_navigation(std::string_view view_label, const std::string& url);
  void play_page_load(std::string_view view_label, const std::string& url, PageLoadKind kind);
  void play_new_window(std::string_view view_label, const std::string& url);

  const FakeWindow* window(std::string_view label) const;
  const FakeChildView* child(std::string_view label) const;
  std::vector<EmittedEvent> emitted() const;
  std::vector<std::string> opened_urls() const;  // through the URL-opening command
  std::optional<int> quit_code() const;
  const UserAgentOptions& user_agent() const { return user_agent_; }

  std::vector<Monitor> monitors{Monitor{std::nullopt, {0, 0}, {1920, 1080}, 1}};
  // Makes create_window / create_child_view / show fail with this text while set.
  std::optional<std::string> fail_create;
  std::optional<std::string> fail_show;

 private:
  FakeWindow* find_window(std::string_view label);
  FakeChildView* find_child(std::string_view label);
  void deliver_event(WindowEvent& event, const WindowEventHandler& own);
  void remove_window(std::string_view label);

  std::shared_ptr<const core::AppConfig> config_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  UserAgentOptions user_agent_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, FakeChildView, std::less<>> children_;
  std::vector<std::string> opened_urls_;
  std::optional<int> quit_code_;
  mutable std::mutex emitted_mutex_;
  std::vector<EmittedEvent> emitted_;
};

}  // namespace velmo::platform
