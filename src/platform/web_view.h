// Windows and web views on the system web engine: the application's own windows (pages of
// the embedded assets under our private scheme, with the command channel and events) and
// server views (pages of the provider's server: no channel, no script of ours, a
// navigation policy of their owner's).
//
// Threads. The host is bound to the main thread (the one that runs the event loop) through
// the main-thread service, and each call keeps one of four rules, checked in front of the
// implementation so that the fake host enforces them exactly as the real one:
//  - any thread, answered at once from the host's own record of its windows: exists,
//    window_labels, child_exists, is_visible, is_minimized, content_top_inset;
//  - any thread, answered by the main loop: scale_factor, available_monitors,
//    current_monitor hop to the main thread and wait at most kMainQueryLimit, then answer
//    MainLoopBusy;
//  - any thread, delivered by the main loop: emit (its targets are checked on the calling
//    thread, whatever thread that is), quit, and the handler setters;
//  - main thread only: run and everything that creates, changes or closes a window or a
//    view. From another thread such a call does nothing and answers WrongThread; callers
//    post it with run_on_main.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/panic.h"  // shielded: how callbacks of the engine stop exceptions
#include "platform/main_thread.h"
#include "platform/rgba_image.h"

namespace velmo::platform {

// ---- Errors --------------------------------------------------------------------------

struct WebViewError {
  enum class Kind {
    NoWindow,      // no window or view with that label
    WrongThread,   // a main-thread call made on another thread: nothing was done
    MainLoopBusy,  // the main loop did not answer in time, or has ended
    Invalid,       // a setting or an argument the layer refuses
    Failed,        // the engine or the system could not do it
  };
  Kind kind = Kind::Failed;
  std::string message;  // technical, not for the page
};

template <class T = void>
using WebViewResult = std::expected<T, WebViewError>;

// "<kind>: <message>", for logs and test output.
std::ostream& operator<<(std::ostream& out, const WebViewError& error);

// The longest a query made off the main thread waits for the main loop.
inline constexpr std::chrono::milliseconds kMainQueryLimit{1000};

// ---- The command channel -------------------------------------------------------------

// Takes exactly one answer; callable from any thread (the web-view layer posts the reply to
// the main thread itself). A second call is ignored.
using Responder = std::function<void(std::expected<Json, std::string>)>;

struct CommandCall {
  std::string name;          // command name as sent by the page
  Json args;                 // the argument object (an empty object when none)
  std::string window_label;  // label of the calling window, told by the native side
  Responder responder;
};

// Returns true when it took the call (answered or will answer); false = unknown command,
// the web-view layer then answers with its own refusal ("Command <name> not found").
using CommandHandler = std::function<bool(CommandCall&&)>;

// The layer's own refusals.
std::string acl_refusal(std::string_view command);              // "Command <name> not allowed by ACL"
std::string unknown_command_refusal(std::string_view command);  // "Command <name> not found"

// Commands of the layer itself, answered without the CommandHandler (still under the
// capability check): listening to events and opening an address with the system.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// Where the calling page came from: the embedded assets (a local page) or anywhere else
// (a page of the provider's server, in the portal view or the sign-in window).
enum class PageOrigin { Local, Remote };

// ---- Addresses -----------------------------------------------------------------------

// The private scheme and host that serve the embedded assets.
inline constexpr std::string_view kLocalScheme = "velmo";
inline constexpr std::string_view kLocalOrigin = "velmo://localhost";

// "velmo://localhost/" + `page` ("index.html", "index.html?overlay=guide"); a leading "/"
// of `page` is dropped.
std::string local_page_url(std::string_view page);
// True for an address of our private scheme and host: such a page is a local page and
// gets the command channel; every other page is a server page.
bool is_local_page_url(std::string_view url);

// ---- Geometry ------------------------------------------------------------------------

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
// A child view's place inside its window's content, logical pixels.
struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Monitor {
  std::optional<std::string> name;  // none when the system gives no name
  PhysicalPosition position;        // top-left corner on the desktop
  PhysicalSize size;
  double scale_factor = 1;
};

// ---- Hooks of server views -----------------------------------------------------------

// Asked before every navigation of the view's main frame: true lets it go on.
using NavigationPolicy = std::function<bool(const std::string& url)>;
// Told when a page asks for a new window; the window is always refused.
using NewWindowHandler = std::function<void(const std::string& url)>;
enum class PageLoadKind { Started, Finished };
using PageLoadHandler = std::function<void(const std::string& url, PageLoadKind kind)>;

// ---- Window events -------------------------------------------------------------------

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  // Only for CloseRequested: the handler keeps the window open by calling this.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// Called on the main thread, synchronously, while the event is being delivered.
using WindowEventHandler = std::function<void(WindowEvent& event)>;

// ---- Creation settings ---------------------------------------------------------------

struct WindowSettings {
  std::string label;
  std::string title;
  // local_page_url(...) for our own page, or an https address of the provider's server.
  std::string url;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;  // centred on the screen when absent
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;  // the window and its page draw no background
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;  // false: the window never takes the keyboard focus
  bool focus = true;      // take the focus when shown
  bool visible = true;    // false: created hidden
  // Extra engine arguments every run-time window carries; kept, the engine ignores them.
  std::string browser_arguments;
  // Server windows only; local windows never leave the private scheme and open no window.
  NavigationPolicy on_navigation;  // empty: every navigation is allowed
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
  // Events of this window only, after the handler of set_window_event_handler.
  WindowEventHandler on_event;
};

// A server web view laid over a window (the portal view inside "main"). Child views have
// labels of their own, apart from window labels.
struct ChildViewSettings {
  std::string label;
  std::string parent;  // the window it sits in
  std::string url;     // an https address
  ViewRect bounds;
  std::string browser_arguments;
  NavigationPolicy on_navigation;
  // Asked instead of on_navigation before a sub-frame's navigation; empty: on_navigation
  // decides for sub-frames too. WebKitGTK's policy decisions carry no frame: there the
  // navigations a user started (a click, a form, a gesture) go to on_navigation; others go
  // to this one first, and to on_navigation only when it refuses and the address keeps the
  // origin of the view's page (so an embedded frame of another site never reaches the
  // system browser, and the page's own redirects keep the main-frame rule).
  NavigationPolicy on_sub_frame_navigation;
  NewWindowHandler on_new_window;
  // Told of loads that start and of loads that finish; a load that failed is not a
  // finished one and is not reported.
  PageLoadHandler on_page_load;
  // Shown in the view in place of the engine's own error page when a load fails.
  std::string load_failure_text;
};

// Which local views an event goes to.
struct EmitTargets {
  static EmitTargets all() { return {}; }
  static EmitTargets to(std::string label) { return EmitTargets{{std::move(label)}}; }
  std::vector<std::string> labels;  // empty: every local view
};

struct UserAgentOptions {
  // Local windows present this; empty: the macOS form of the engine's own user agent.
  std::string local;
  // Server windows and child views; empty: the same as local windows.
  std::string server;
};

// ---- What the host takes from the application --------------------------------------

// The answer to a request of the private scheme.
struct AssetAnswer {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

struct WebViewInputs {
  // Whether a page of `origin` in window `window_label` may make the call `command` (the
  // layer's own commands included). Any thread.
  std::function<bool(std::string_view window_label, PageOrigin origin, std::string_view command)> may_call;
  // Whether window `window_label` may open `url` with the system (the URL-opening scope).
  std::function<bool(std::string_view window_label, std::string_view url)> may_open_url;
  // The private scheme's answer for a path ("/index.html"); an error text when there is none.
  std::function<std::expected<AssetAnswer, std::string>(std::string_view path)> answer_asset;
  // The windows created by run() once the event loop is ready.
  std::vector<WindowSettings> windows;
  // The icon of windows that have none of their own; none: the desktop's default.
  std::optional<RgbaImage> default_icon;
};

// ---- The framework -------------------------------------------------------------------

// The public calls are the thread rules above; the virtual *_impl calls behind them are
// what a host implements, each reached only on the thread its rule allows.
class WebViewHost {
 public:
  explicit WebViewHost(MainThread& main) : main_(main) {}
  virtual ~WebViewHost() = default;
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Any thread; the handlers are called on the main thread.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Before the first window is created.
  virtual void set_user_agent(UserAgentOptions options) = 0;

  // Main thread: runs the event loop; when it is ready, creates the configured windows
  // (hidden as configured), then calls `on_ready`; returns the exit code once quit() is
  // called or the last window is gone. Elsewhere it answers 1 at once.
  int run(std::function<void()> on_ready);
  // Ends the event loop with `code`. Any thread.
  void quit(int code) { quit_impl(code); }

  // ---- Windows (main thread) ----
  WebViewResult<> create_window(WindowSettings settings);
  WebViewResult<> show(std::string_view label);
  WebViewResult<> hide(std::string_view label);
  // Asks the window to close: the close request goes through the window-event handlers,
  // which may prevent it.
  WebViewResult<> close(std::string_view label);
  // Closes the window at once, without a close request (the Destroyed event still comes).
  WebViewResult<> destroy(std::string_view label);
  WebViewResult<> focus(std::string_view label);
  WebViewResult<> unminimize(std::string_view label);
  WebViewResult<> set_always_on_top(std::string_view label, bool on);
  WebViewResult<> set_ignore_cursor_events(std::string_view label, bool ignore);
  WebViewResult<> request_user_attention(std::string_view label);
  // Withdraws a request for the user's attention (nothing when none is pending).
  WebViewResult<> clear_user_attention(std::string_view label);
  WebViewResult<> set_position(std::string_view label, LogicalPosition position);
  WebViewResult<> set_size(std::string_view label, LogicalSize size);
  WebViewResult<> set_physical_position(std::string_view label, PhysicalPosition position);
  WebViewResult<> set_physical_size(std::string_view label, PhysicalSize size);

  // ---- Window queries (any thread, at once) ----
  virtual bool exists(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual WebViewResult<bool> is_visible(std::string_view label) const = 0;
  virtual WebViewResult<bool> is_minimized(std::string_view label) const = 0;
  // Height of a title bar drawn over the window's content; 0 with a standard title bar.
  virtual double content_top_inset(std::string_view label) const = 0;

  // ---- Display queries (any thread, through the main loop) ----
  WebViewResult<double> scale_factor(std::string_view label) const;
  // The monitors of the window's display, and the one that holds the window (none when
  // the system cannot tell).
  WebViewResult<std::vector<Monitor>> available_monitors(std::string_view label) const;
  WebViewResult<std::optional<Monitor>> current_monitor(std::string_view label) const;

  // ---- Child views (main thread; child_exists any thread) ----
  WebViewResult<> create_child_view(ChildViewSettings settings);
  virtual bool child_exists(std::string_view label) const = 0;
  WebViewResult<> set_child_bounds(std::string_view label, ViewRect bounds);
  WebViewResult<> show_child(std::string_view label);
  WebViewResult<> hide_child(std::string_view label);
  WebViewResult<> navigate_child(std::string_view label, std::string_view url);
  WebViewResult<> reload_child(std::string_view label);
  // Runs `script` in the child's page without waiting for its result.
  WebViewResult<> evaluate_in_child(std::string_view label, std::string_view script);
  WebViewResult<> close_child(std::string_view label);

  // Sends event `event` with `payload` to the local views of `targets` that may listen to
  // events (server views never get events). Any thread; delivered on the main loop, at
  // once when called there. NoWindow when a named target does not exist at the call,
  // Invalid when it takes no events or the payload cannot be written, MainLoopBusy when
  // the loop has ended.
  WebViewResult<> emit(std::string_view event, const Json& payload, const EmitTargets& targets = EmitTargets::all());

 protected:
  MainThread& main_thread() const { return main_; }

  // Any thread, in one look: whether window `label` exists and shows a local page that
  // may listen to events.
  enum class EventTarget { Missing, TakesNone, Takes };
  virtual EventTarget event_target(std::string_view label) const = 0;
  virtual int run_impl(std::function<void()> on_ready) = 0;
  virtual void quit_impl(int code) = 0;
  virtual WebViewResult<> create_window_impl(WindowSettings settings) = 0;
  virtual WebViewResult<> show_impl(std::string_view label) = 0;
  virtual WebViewResult<> hide_impl(std::string_view label) = 0;
  virtual WebViewResult<> close_impl(std::string_view label) = 0;
  virtual WebViewResult<> destroy_impl(std::string_view label) = 0;
  virtual WebViewResult<> focus_impl(std::string_view label) = 0;
  virtual WebViewResult<> unminimize_impl(std::string_view label) = 0;
  virtual WebViewResult<> set_always_on_top_impl(std::string_view label, bool on) = 0;
  virtual WebViewResult<> set_ignore_cursor_events_impl(std::string_view label, bool ignore) = 0;
  virtual WebViewResult<> request_user_attention_impl(std::string_view label) = 0;
  virtual WebViewResult<> clear_user_attention_impl(std::string_view label) = 0;
  virtual WebViewResult<> set_position_impl(std::string_view label, LogicalPosition position) = 0;
  virtual WebViewResult<> set_size_impl(std::string_view label, LogicalSize size) = 0;
  virtual WebViewResult<> set_physical_position_impl(std::string_view label, PhysicalPosition position) = 0;
  virtual WebViewResult<> set_physical_size_impl(std::string_view label, PhysicalSize size) = 0;
  virtual WebViewResult<double> scale_factor_impl(std::string_view label) const = 0;
  virtual WebViewResult<std::vector<Monitor>> available_monitors_impl(std::string_view label) const = 0;
  virtual WebViewResult<std::optional<Monitor>> current_monitor_impl(std::string_view label) const = 0;
  virtual WebViewResult<> create_child_view_impl(ChildViewSettings settings) = 0;
  virtual WebViewResult<> set_child_bounds_impl(std::string_view label, ViewRect bounds) = 0;
  virtual WebViewResult<> show_child_impl(std::string_view label) = 0;
  virtual WebViewResult<> hide_child_impl(std::string_view label) = 0;
  virtual WebViewResult<> navigate_child_impl(std::string_view label, std::string_view url) = 0;
  virtual WebViewResult<> reload_child_impl(std::string_view label) = 0;
  virtual WebViewResult<> evaluate_in_child_impl(std::string_view label, std::string_view script) = 0;
  virtual WebViewResult<> close_child_impl(std::string_view label) = 0;
  // Any thread; the targets named existed at the call. Delivers on the main loop (at once
  // when called there) to those that still exist then.
  virtual WebViewResult<> emit_impl(std::string_view event, const Json& payload, const EmitTargets& targets) = 0;

 private:
  MainThread& main_;
};

// The error answers the layer gives.
std::unexpected<WebViewError> no_window(std::string_view label);
std::unexpected<WebViewError> no_view(std::string_view label);
std::unexpected<WebViewError> web_view_error(WebViewError::Kind kind, std::string message);

}  // namespace velmo::platform
