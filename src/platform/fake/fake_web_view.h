// Web views for tests: records windows, child views, emitted events and scripts, and lets
// a test play a page's command call from window <label> through the same capability check
// as the real layer. It keeps the thread rules of web_view.h as the real host does (they
// are checked in front of both), against the main-thread service it is given: a call made
// on the wrong thread fails here as it would in the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/main_thread.h"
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

  // `main` must outlive the host; `inputs` give the capability check and the configured
  // windows (the assets are not served: the fake shows no page).
  FakeWebViewHost(MainThread& main, WebViewInputs inputs);

  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_user_agent(UserAgentOptions options) override;

  bool exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  WebViewResult<bool> is_visible(std::string_view label) const override;
  WebViewResult<bool> is_minimized(std::string_view label) const override;
  double content_top_inset(std::string_view label) const override;
  bool child_exists(std::string_view label) const override;

  // ---- For tests (main thread unless said otherwise) ----
  // Plays a call of `name` from the page of window `label` (a local page unless `origin`
  // says otherwise): capability check, then the command handler, as the real layer does.
  CallOutcome deliver_command(std::string_view label, std::string_view name, Json args = Json::object(),
                              PageOrigin origin = PageOrigin::Local);
  // Plays the user closing window `label` (the close request through the handlers).
  // True when the window was closed, false when a handler prevented it.
  bool request_close(std::string_view label);
  // Plays a navigation / page load in a child view or a server window; the policy's answer
  // (true when there is none).
  // A child view's sub-frame navigation (`main_frame` false) goes to its sub-frame policy.
  bool play_navigation(std::string_view view_label, const std::string& url, bool main_frame = true);
  void play_page_load(std::string_view view_label, const std::string& url, PageLoadKind kind);
  void play_new_window(std::string_view view_label, const std::string& url);
  // Plays the user minimising window `label`.
  void play_minimize(std::string_view label);

  const FakeWindow* window(std::string_view label) const;
  const FakeChildView* child(std::string_view label) const;
  // Any thread.
  std::vector<EmittedEvent> emitted() const;
  std::vector<std::string> opened_urls() const;   // through the URL-opening command
  std::vector<std::string> made_windows() const;  // every window made, closed ones included
  std::optional<int> quit_code() const;
  UserAgentOptions user_agent() const;

  std::vector<Monitor> monitors{Monitor{std::nullopt, {0, 0}, {1920, 1080}, 1}};
  // Makes create_window / create_child_view / show fail with this text while set.
  std::optional<std::string> fail_create;
  std::optional<std::string> fail_show;
  // Makes every change of an existing child view (place, load, show, hide, script) fail.
  std::optional<std::string> fail_child_changes;

 protected:
  EventTarget event_target(std::string_view label) const override;
  // Creates the configured windows, calls on_ready and returns the quit code at once.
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
  // Runs `change` on window `label` under the lock; NoWindow when there is none.
  template <class Change>
  WebViewResult<> change_window(std::string_view label, Change change);
  template <class Change>
  WebViewResult<> change_child(std::string_view label, Change change);
  void deliver_event(WindowEvent& event, const WindowEventHandler& own);
  void remove_window(std::string_view label);
  WindowEventHandler shared_window_handler() const;

  WebViewInputs inputs_;
  // Guards everything below: queries and emit come from any thread. Handlers are always
  // called with it released, since they call back into the host.
  mutable std::mutex mutex_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  UserAgentOptions user_agent_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, FakeChildView, std::less<>> children_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> made_windows_;
  std::optional<int> quit_code_;
  std::vector<EmittedEvent> emitted_;
};

}  // namespace velmo::platform
