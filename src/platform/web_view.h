// Windows and web views on the system web engine: the application's own windows (pages of
// the embedded assets under our private scheme, with the command channel and events) and
// server views (pages of the provider's server: no channel, no script of ours, a
// navigation policy of their owner's). Every call belongs to the main thread unless its
// comment says otherwise; other threads get there through `run_on_main`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmo::platform {

// ---- The command channel -------------------------------------------------------------

// Takes exactly one answer; callable from any thread (the web-view layer hops to the main
// thread itself before replying to the engine). A second call is ignored.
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
std::string acl_refusal(std::string_view command);        // "Command <name> not allowed by ACL"
std::string unknown_command_refusal(std::string_view command);  // "Command <name> not found"

// Commands of the layer itself, answered without the CommandHandler (still under the
// capability check): listening to events and opening an address with the system.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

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
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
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

// ---- The framework -------------------------------------------------------------------

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // Set before the event loop starts.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_user_agent(UserAgentOptions options) = 0;

  // Runs the event loop on the calling (main) thread: when it is ready, creates the
  // windows of the application configuration (hidden as configured), then calls
  // `on_ready`; returns the exit code once quit() is called or the last window is gone.
  virtual int run(std::function<void()> on_ready) = 0;
  // Ends the event loop with `code`. Any thread.
  virtual void quit(int code) = 0;

  // Windows. An unknown label answers an error text (technical, not for the page).
  virtual std::expected<void, std::string> create_window(WindowSettings settings) = 0;
  virtual bool exists(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  // Asks the window to close: the close request goes through the window-event handlers,
  // which may prevent it.
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  // Closes the window at once, without a close request (the Destroyed event still comes).
  virtual std::expected<void, std::string> destroy(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_minimized(std::string_view label) const = 0;
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual std::expected<void, std::string> request_user_attention(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_position(std::string_view label, LogicalPosition position) = 0;
  virtual std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) = 0;
  virtual std::expected<void, std::string> set_physical_position(std::string_view label,
                                                                 PhysicalPosition position) = 0;
  virtual std::expected<void, std::string> set_physical_size(std::string_view label, PhysicalSize size) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) const = 0;
  // The monitors of the window's display, and the one that holds the window (none when
  // the system cannot tell).
  virtual std::expected<std::vector<Monitor>, std::string> available_monitors(std::string_view label) const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) const = 0;
  // Height of a title bar drawn over the window's content; 0 with a standard title bar.
  virtual double content_top_inset(std::string_view label) const = 0;

  // Child views.
  virtual std::expected<void, std::string> create_child_view(ChildViewSettings settings) = 0;
  virtual bool child_exists(std::string_view label) const = 0;
  virtual std::expected<void, std::string> set_child_bounds(std::string_view label, ViewRect bounds) = 0;
  virtual std::expected<void, std::string> show_child(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_child(std::string_view label) = 0;
  virtual std::expected<void, std::string> navigate_child(std::string_view label, std::string_view url) = 0;
  virtual std::expected<void, std::string> reload_child(std::string_view label) = 0;
  // Runs `script` in the child's page without waiting for its result.
  virtual std::expected<void, std::string> evaluate_in_child(std::string_view label, std::string_view script) = 0;
  virtual std::expected<void, std::string> close_child(std::string_view label) = 0;

  // Sends event `event` with `payload` to the local views of `targets` (server views never
  // get events). Any thread; delivered on the main thread. An error text when a named
  // target does not exist or the payload cannot be written.
  virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload,
                                                const EmitTargets& targets = EmitTargets::all()) = 0;
};

}  // namespace velmo::platform
