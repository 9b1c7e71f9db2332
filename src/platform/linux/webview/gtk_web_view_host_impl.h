// The GTK web-view host's own record, shared by its parts: the windows and their views
// (gtk_web_view_host.cpp), the page bridge and command channel (gtk_web_view_bridge.cpp),
// the private scheme serving the assets (gtk_web_view_scheme.cpp), the child views
// (gtk_web_view_children.cpp) and what views may do (gtk_web_view_policy.cpp). Main
// thread only, but for the records other threads read under their locks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/webview/gtk_web_view_host.h"

namespace velmo::platform {
namespace gtk_host {

using Clock = std::chrono::steady_clock;

inline std::string uri_of(WebKitURIRequest* request) {
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

inline std::unexpected<WebViewError> invalid(std::string message) {
  return web_view_error(WebViewError::Kind::Invalid, std::move(message));
}

}  // namespace gtk_host

struct GtkWebViewHost::Impl : std::enable_shared_from_this<GtkWebViewHost::Impl> {
  struct View {
    Impl* impl = nullptr;
    std::string label;         // window label, or the child view's own label
    std::string window_label;  // the window it sits in
    bool local = false;
    bool child = false;
    std::string bridge_token;  // local views: what the top frame's bridge sends with each call
    std::string rtc_token;     // local views with the media stand-in: what its script sends
    bool page_shown = false;   // a page of this view has loaded: the next load replaces it
    WebKitWebView* web_view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    NavigationPolicy on_navigation;
    NavigationPolicy on_sub_frame_navigation;
    NewWindowHandler on_new_window;
    PageLoadHandler on_page_load;
    // Shown in place of the engine's own page when a load fails; empty: the engine's page.
    std::string load_failure_text;
    // A load failed: its end is not reported, and the failure page follows, in place of the
    // address that failed (the view's own address is empty when its first page never came).
    bool load_failed = false;
    std::string failed_uri;
    // The failure page is loading: neither its start nor its end is reported.
    bool showing_failure = false;
    ViewRect bounds;
    // When the engine's page process of this view last ended on its own, and how many times
    // in a row it did so within a minute of the one before: the page is loaded again a few
    // times, not for ever.
    std::chrono::steady_clock::time_point engine_ended_at{};
    int engine_ends = 0;

    // `by_user`: the navigation was started by the user (a click, a form, a gesture).
    bool allows_navigation(const std::string& url, bool by_user) const;

    ~View() {
      if (content != nullptr) {
        g_signal_handlers_disconnect_by_data(content, this);
        g_object_unref(content);
      }
      if (web_view != nullptr) g_signal_handlers_disconnect_by_data(web_view, this);
    }
  };

  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* widget = nullptr;
    GtkWidget* overlay = nullptr;
    std::unique_ptr<View> view;
    WindowEventHandler on_event;
  };

  // What other threads may know of a window, written on the main thread.
  struct WindowFacts {
    bool local = false;
    bool visible = false;
    bool minimized = false;
    bool loaded = false;
  };

  explicit Impl(MainThread& main_thread) : main(main_thread) {}

  MainThread& main;
  WebViewInputs inputs;
  GtkWebViewOptions options;
  WebKitWebContext* context = nullptr;
  std::string engine_user_agent;  // set once by create()
  std::atomic<int> exit_code{0};

  // Main thread only: the widgets.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<View>, std::less<>> children;
  bool loop_running = false;

  // Set from any thread, read on the main thread.
  mutable std::mutex handlers_mutex;
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  UserAgentOptions user_agent;

  // The record other threads read.
  mutable std::mutex facts_mutex;
  std::map<std::string, WindowFacts, std::less<>> window_facts;
  std::set<std::string, std::less<>> child_labels;

  template <class Change>
  void change_facts(std::string_view label, Change change) {
    std::lock_guard hold(facts_mutex);
    if (auto it = window_facts.find(label); it != window_facts.end()) change(it->second);
  }
  std::optional<WindowFacts> facts_of(std::string_view label) const {
    std::lock_guard hold(facts_mutex);
    const auto it = window_facts.find(label);
    if (it == window_facts.end()) return std::nullopt;
    return it->second;
  }

  template <class Body>
  void shield(Body&& body, std::source_location where = std::source_location::current()) const noexcept {
    shielded(std::forward<Body>(body), where);
  }

  // Runs `task` on the main loop, an exception it lets out reported as a panic.
  bool post(std::function<void()> task) {
    return main.post([task = std::move(task)] { shielded(task); });
  }

  bool may_listen(std::string_view label) const {
    return inputs.may_call && inputs.may_call(label, PageOrigin::Local, kListenCommand);
  }

  Window* find_window(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  View* find_child(std::string_view label) const {
    const auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.get();
  }

  // Runs `act` on window `label`; the error when there is none.
  template <class Act>
  WebViewResult<> with_window(std::string_view label, Act act) {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    return act(*window);
  }
  template <class Act>
  WebViewResult<> with_child(std::string_view label, Act act) {
    View* view = find_child(label);
    if (view == nullptr) return no_view(label);
    return act(*view);
  }

  // ---- User agents and settings (gtk_web_view_policy.cpp) ----

  std::string local_user_agent() const;
  std::string server_user_agent() const;
  WebKitSettings* new_settings(bool local) const;

  // ---- Views (gtk_web_view_host.cpp) ----

  std::unique_ptr<View> make_view(std::string label, std::string window_label, const std::string& url, bool child);

  // ---- Signals ----

  // The page bridge (gtk_web_view_bridge.cpp).
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  // What a view may do (gtk_web_view_policy.cpp).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  // Views and windows (gtk_web_view_host.cpp).
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
  static gboolean on_load_failed(WebKitWebView* web_view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_shown(GtkWidget*, gpointer data);
  static void on_hidden(GtkWidget*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  // Child views (gtk_web_view_children.cpp).
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data);

  // ---- Window events (gtk_web_view_host.cpp) ----

  WindowEventHandler shared_window_handler() const;
  bool deliver_close_request(const std::string& label);
  void deliver(const std::string& label, WindowEventKind kind, const WindowEventHandler* own = nullptr);
  void forget_window(std::string label);

  // ---- Events to pages and command calls (gtk_web_view_bridge.cpp) ----

  void deliver_event(const std::string& script, const std::vector<std::string>& labels) const;
  void handle_call(View& view, JSCValue* value, WebKitScriptMessageReply* reply);

  // ---- The real-time media stand-in (gtk_web_view_rtc.cpp) ----

  void add_rtc(View& view);
  static gboolean on_rtc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data);
  void handle_rtc_call(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver_rtc_event(const std::string& owner, const Json& event) const;
  void start_rtc();
  // The view's page is gone (navigated, reloaded or destroyed): so is all it made.
  void close_rtc_owner(const std::string& owner) const;
  // True when `path` is received video; the request is then answered (maybe later).
  bool answer_rtc_video(WebKitURISchemeRequest* request, std::string_view path);

  // ---- The private scheme (gtk_web_view_scheme.cpp) ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void answer_scheme(WebKitURISchemeRequest* request);
  bool is_local_view(WebKitWebView* web_view) const;
};

}  // namespace velmo::platform
