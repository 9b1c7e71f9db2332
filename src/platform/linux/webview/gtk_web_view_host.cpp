#include "platform/linux/webview/gtk_web_view_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/single_instance.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string uri_of(WebKitURIRequest* request) {
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

std::unexpected<WebViewError> invalid(std::string message) {
  return web_view_error(WebViewError::Kind::Invalid, std::move(message));
}

// The engine's folders, owner-only; their parents are ordinary folders of the user.
std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return std::unexpected("no absolute folder for the engine's data");
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return std::unexpected("cannot create " + folder.parent_path().string() + ": " + error.message());
  return ensure_private_folder(folder);
}

// Each certificate is taken for its host only; one that does not parse is an error.
std::expected<void, std::string> allow_certificates(WebKitWebContext* context,
                                                    const std::vector<GtkWebViewOptions::AllowedCertificate>& allowed) {
  for (const auto& entry : allowed) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(entry.pem.c_str(), -1, &error);
    if (certificate == nullptr) {
      std::string message = error != nullptr ? error->message : "unreadable";
      if (error != nullptr) g_error_free(error);
      return std::unexpected("certificate for " + entry.host + ": " + message);
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, entry.host.c_str());
    g_object_unref(certificate);
  }
  return {};
}

}  // namespace

WebEngineFolders default_web_engine_folders(std::string_view name) {
  return {std::filesystem::path(g_get_user_data_dir()) / std::string(name),
          std::filesystem::path(g_get_user_cache_dir()) / std::string(name)};
}

struct GtkWebViewHost::Impl : std::enable_shared_from_this<GtkWebViewHost::Impl> {
  struct View {
    Impl* impl = nullptr;
    std::string label;         // window label, or the child view's own label
    std::string window_label;  // the window it sits in
    bool local = false;
    bool child = false;
    WebKitWebView* web_view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    NavigationPolicy on_navigation;
    NewWindowHandler on_new_window;
    PageLoadHandler on_page_load;
    ViewRect bounds;

    bool allows_navigation(const std::string& url) const {
      // Local views never leave our scheme; server views never come to it.
      if (local) return is_local_page_url(url);
      if (is_local_page_url(url)) return false;
      return !on_navigation || on_navigation(url);
    }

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
    shielded(inputs.report_panic, std::forward<Body>(body), where);
  }

  // Runs `task` on the main loop, an exception it lets out reported as a panic.
  bool post(std::function<void()> task) {
    return main.post([report = inputs.report_panic, task = std::move(task)] { shielded(report, task); });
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

  std::string local_user_agent() const {
    std::lock_guard hold(handlers_mutex);
    return user_agent.local.empty() ? macos_user_agent(engine_user_agent) : user_agent.local;
  }
  std::string server_user_agent() const {
    {
      std::lock_guard hold(handlers_mutex);
      if (!user_agent.server.empty()) return user_agent.server;
    }
    return local_user_agent();
  }

  // ---- Views ----

  WebKitSettings* new_settings(bool local) const {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, local);
    webkit_settings_set_enable_webrtc(settings, local);
    const std::string agent = local ? local_user_agent() : server_user_agent();
    webkit_settings_set_user_agent(settings, agent.c_str());
    return settings;
  }

  std::unique_ptr<View> make_view(std::string label, std::string window_label, const std::string& url, bool child) {
    auto view = std::make_unique<View>();
    view->impl = this;
    view->label = std::move(label);
    view->window_label = std::move(window_label);
    view->child = child;
    // A child view always shows a server page; a window's kind follows its first address.
    view->local = !child && is_local_page_url(url);
    view->content = webkit_user_content_manager_new();
    if (view->local) {
      // Only local views get the bridge and the message handler: server pages have
      // neither, so they cannot reach native code at all.
      const std::string source = webview::bridge_script(view->window_label);
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(view->content, script);
      webkit_user_script_unref(script);
      const std::string handler(webview::kMessageHandlerName);
      webkit_user_content_manager_register_script_message_handler_with_reply(view->content, handler.c_str(), nullptr);
      const std::string signal = "script-message-with-reply-received::" + handler;
      g_signal_connect(view->content, signal.c_str(), G_CALLBACK(on_script_message), view.get());
    }
    WebKitSettings* settings = new_settings(view->local);
    const gboolean automated = webview::controlled_by_automation(options.automation, view->window_label, child);
    view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                  "user-content-manager", view->content,
                                                  "is-controlled-by-automation", automated, nullptr));
    g_object_unref(settings);
    g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
    g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());
    g_signal_connect(view->web_view, "permission-request", G_CALLBACK(on_permission_request), view.get());
    g_signal_connect(view->web_view, "create", G_CALLBACK(on_create), view.get());
    return view;
  }

  // ---- Signals ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* view = static_cast<View*>(data);
    // Once the call holds its reply, a reply left unanswered by an exception still answers.
    view->impl->shield([&] { view->impl->handle_call(*view, value, reply); });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* view = static_cast<View*>(data);
    const PanicReporter& report = view->impl->inputs.report_panic;
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const std::string url = uri_of(webkit_navigation_action_get_request(action));
        if (shielded_or(report, false, [&] { return view->allows_navigation(url); })) {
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
        if (!view->local && view->on_new_window) shielded(report, [&] { view->on_new_window(url); });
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

  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (event == WEBKIT_LOAD_FINISHED && !view->child) {
      view->impl->change_facts(view->label, [](WindowFacts& facts) { facts.loaded = true; });
    }
    if (!view->on_page_load) return;
    const char* uri = webkit_web_view_get_uri(web_view);
    view->impl->shield([&] {
      view->on_page_load(uri != nullptr ? uri : "",
                         event == WEBKIT_LOAD_FINISHED ? PageLoadKind::Finished : PageLoadKind::Started);
    });
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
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

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->impl->shield([&] {
      const std::string url = uri_of(webkit_navigation_action_get_request(action));
      if (!view->local && view->on_new_window) view->on_new_window(url);
    });
    return nullptr;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* impl = window->impl;
    return shielded_or(impl->inputs.report_panic, false, [&] { return impl->deliver_close_request(window->label); })
               ? TRUE
               : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->shield([&] { window->impl->forget_window(window->label); });
  }

  static void on_shown(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->change_facts(window->label, [](WindowFacts& facts) { facts.visible = true; });
  }

  static void on_hidden(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->change_facts(window->label, [](WindowFacts& facts) { facts.visible = false; });
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->impl->change_facts(window->label, [&](WindowFacts& facts) { facts.minimized = minimized; });
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->shield([&] { window->impl->deliver(window->label, WindowEventKind::Focused); });
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->shield([&] { window->impl->deliver(window->label, WindowEventKind::Unfocused); });
    return FALSE;
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* window = static_cast<Window*>(data);
    for (const auto& [label, view] : window->impl->children) {
      if (view->window_label != window->label || GTK_WIDGET(view->web_view) != widget) continue;
      allocation->x = static_cast<int>(std::lround(view->bounds.x));
      allocation->y = static_cast<int>(std::lround(view->bounds.y));
      allocation->width = std::max(1, static_cast<int>(std::lround(view->bounds.width)));
      allocation->height = std::max(1, static_cast<int>(std::lround(view->bounds.height)));
      return TRUE;
    }
    return FALSE;
  }

  // ---- Window events ----

  WindowEventHandler shared_window_handler() const {
    std::lock_guard hold(handlers_mutex);
    return window_event_handler;
  }

  // True when a handler kept the window open.
  bool deliver_close_request(const std::string& label) {
    Window* window = find_window(label);
    if (window == nullptr) return false;
    WindowEvent event{WindowEventKind::CloseRequested, label};
    const WindowEventHandler own = window->on_event;
    if (const WindowEventHandler shared = shared_window_handler()) shared(event);
    if (own) own(event);
    return event.close_prevented;
  }

  void deliver(const std::string& label, WindowEventKind kind, const WindowEventHandler* own = nullptr) {
    WindowEvent event{kind, label};
    WindowEventHandler handler;
    if (own != nullptr) {
      handler = *own;
    } else if (Window* window = find_window(label)) {
      handler = window->on_event;
    }
    if (const WindowEventHandler shared = shared_window_handler()) shared(event);
    if (handler) handler(event);
  }

  // By value: the label usually belongs to the window being forgotten.
  void forget_window(std::string label) {
    const auto it = windows.find(label);
    if (it == windows.end()) return;
    std::unique_ptr<Window> window = std::move(it->second);
    windows.erase(it);
    std::erase_if(children, [&](const auto& entry) { return entry.second->window_label == label; });
    {
      std::lock_guard hold(facts_mutex);
      window_facts.erase(label);
      std::erase_if(child_labels, [&](const std::string& child) { return children.find(child) == children.end(); });
    }
    const WindowEventHandler own = window->on_event;
    window.reset();
    deliver(label, WindowEventKind::Destroyed, &own);
    // The application ends with its last window.
    if (windows.empty() && loop_running) gtk_main_quit();
  }

  // ---- Events to pages ----

  void deliver_event(const std::string& script, const std::vector<std::string>& labels) const {
    for (const auto& [label, window] : windows) {
      if (!window->view || !window->view->local || !may_listen(label)) continue;
      if (!labels.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
      webkit_web_view_evaluate_javascript(window->view->web_view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // ---- Command calls ----

  void handle_call(View& view, JSCValue* value, WebKitScriptMessageReply* reply);

  // ---- The private scheme ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->answer_scheme(request);
  }

  void answer_scheme(WebKitURISchemeRequest* request) {
    const auto fail = [&](const char* message) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    // The assets are for our own pages only: a server view gets nothing from the scheme.
    WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
    if (!is_local_view(requester)) return fail("not available");
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_local_page_url(uri)) return fail("unknown host");
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::expected<AssetAnswer, std::string> answer = std::unexpected(std::string());
    shield([&] { answer = inputs.answer_asset(path != nullptr ? path : "/"); });
    if (!answer) return fail("asset unavailable");
    // The bytes go to the engine without a copy: the stream owns the answer.
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer held) { delete static_cast<std::string*>(held); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    if (answer->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kLocalOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  bool is_local_view(WebKitWebView* web_view) const {
    if (web_view == nullptr) return false;
    for (const auto& [label, window] : windows) {
      if (window->view && window->view->web_view == web_view) return window->view->local;
    }
    return false;
  }
};

// Replies once, on the main thread: at once when the answer comes on the main thread (a
// synchronous command answers inside the message's handler, with no extra turn of the
// loop), else posted there. A responder dropped unanswered still answers, so no page
// promise waits for ever.
namespace {

struct PendingReply {
  MainThread* main = nullptr;  // outlives every reply (it lives as long as the loop)
  PanicReporter report;
  std::string command;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  void send(bool ok, const Json& value) {
    const std::string text = webview::reply_text(ok, value);
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

  ~PendingReply() {
    WebKitScriptMessageReply* held = reply;
    JSCContext* held_context = context;
    const bool was_answered = answered.load();
    const std::string name = command;
    auto release = [held, held_context, was_answered, name] {
      if (!was_answered) {
        const std::string text = webview::reply_text(false, Json("Command " + name + " answered nothing"));
        JSCValue* result = jsc_value_new_string(held_context, text.c_str());
        webkit_script_message_reply_return_value(held, result);
        g_object_unref(result);
      }
      webkit_script_message_reply_unref(held);
      g_object_unref(held_context);
    };
    if (main->is_main_thread()) {
      release();
      return;
    }
    // Once the loop has ended there is no page left to answer, and the engine's objects
    // go with the process.
    (void)main->post(std::move(release));
  }
};

Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending](std::expected<Json, std::string> answer) {
    if (pending->answered.exchange(true)) return;
    const bool ok = answer.has_value();
    Json value = ok ? std::move(*answer) : Json(answer.error());
    if (pending->main->is_main_thread()) {
      shielded(pending->report, [&] { pending->send(ok, value); });
      return;
    }
    (void)pending->main->post(
        [pending, ok, value = std::move(value)] { shielded(pending->report, [&] { pending->send(ok, value); }); });
  };
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void GtkWebViewHost::Impl::handle_call(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>();
  pending->main = &main;
  pending->report = inputs.report_panic;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder respond = responder_for(pending);

  Json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = parse_json_strict(text != nullptr ? text : "");
    g_free(text);
    if (parsed) message = std::move(*parsed);
  }
  const auto name = string_member(message, "name");
  if (!name) return respond(std::unexpected(std::string("Malformed command call")));
  pending->command = *name;

  // The label is the one of the view that sent the message, and the page it shows now
  // must still be one of ours.
  const char* uri = webkit_web_view_get_uri(view.web_view);
  const PageOrigin origin =
      view.local && uri != nullptr && is_local_page_url(uri) ? PageOrigin::Local : PageOrigin::Remote;
  if (!inputs.may_call(view.window_label, origin, *name)) return respond(std::unexpected(acl_refusal(*name)));

  Json args = message.contains("args") ? message["args"] : Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    return respond(std::unexpected("invalid args for command `" + *name + "`: expected a JSON object"));
  }
  if (*name == kListenCommand || *name == kUnlistenCommand) {
    if (!string_member(args, "event")) {
      return respond(std::unexpected("invalid args `event` for command `" + *name + "`: expected a string"));
    }
    return respond(Json(nullptr));
  }
  if (*name == kOpenUrlCommand) {
    const auto url = string_member(args, "url");
    if (!url) return respond(std::unexpected("invalid args `url` for command `" + *name + "`: expected a string"));
    if (!inputs.may_open_url || !inputs.may_open_url(view.window_label, *url)) {
      return respond(std::unexpected("Not allowed to open url " + *url));
    }
    if (!options.url_opener) return respond(std::unexpected(std::string("No URL opener")));
    auto opened = options.url_opener->open(*url);
    if (!opened) return respond(std::unexpected(opened.error()));
    return respond(Json(nullptr));
  }
  CommandHandler handler;
  {
    std::lock_guard hold(handlers_mutex);
    handler = command_handler;
  }
  CommandCall call{*name, std::move(args), view.window_label, respond};
  if (!handler || !handler(std::move(call))) respond(std::unexpected(unknown_command_refusal(*name)));
}

// ---- The host ----

std::expected<std::shared_ptr<GtkWebViewHost>, std::string> GtkWebViewHost::create(MainThread& main,
                                                                                   WebViewInputs inputs,
                                                                                   GtkWebViewOptions options) {
  if (!main.is_main_thread()) return std::unexpected(std::string("the web views belong to the main thread"));
  if (!inputs.may_call || !inputs.answer_asset) return std::unexpected(std::string("no access rule or asset answer"));
  if (!options.ephemeral) {
    for (const auto& folder : {options.data_folder, options.cache_folder}) {
      if (auto ready = prepare_private_folder(folder); !ready) return std::unexpected(ready.error());
    }
    // The engine's processes start later and inherit the mask: what they write (local
    // storage, salts, the HSTS store, cookies) is for this user only.
    umask(077);
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display to show windows on"));
  if (!options.developer_extras && !options.automation.enabled) {
    // The engine opens a remote inspector on the address these variables name, whatever its
    // settings say, and an inspector reaches the page's command channel: without developer
    // extras there is none. A WebDriver session (test builds only) reaches the program
    // through that same server, which its driver names here. The engine reads them when
    // its first context is made.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  auto impl = std::make_shared<Impl>(main);
  impl->inputs = std::move(inputs);
  impl->options = std::move(options);
  if (impl->options.ephemeral) {
    impl->context = webkit_web_context_new_ephemeral();
  } else {
    const std::string data = impl->options.data_folder.string();
    const std::string cache = impl->options.cache_folder.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  if (auto allowed = allow_certificates(impl->context, impl->options.allowed_certificates); !allowed) {
    return std::unexpected(allowed.error());
  }
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_scheme_request, impl.get(), nullptr);
  // Nothing is ever downloaded, whatever a page asks.
  g_signal_connect(
      impl->context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webview::allow_automation(impl->context, impl->options.automation, [impl = impl.get()]() -> WebKitWebView* {
    const Impl::Window* window = impl->find_window(impl->options.automation.window_label);
    return window != nullptr && window->view ? window->view->web_view : nullptr;
  });
  // The engine's own user agent, read from fresh settings.
  WebKitSettings* settings = webkit_settings_new();
  const char* agent = webkit_settings_get_user_agent(settings);
  impl->engine_user_agent = agent != nullptr ? agent : "";
  g_object_unref(settings);
  return std::shared_ptr<GtkWebViewHost>(new GtkWebViewHost(main, std::move(impl)));
}

GtkWebViewHost::GtkWebViewHost(MainThread& main, std::shared_ptr<Impl> impl)
    : WebViewHost(main), impl_(std::move(impl)) {}

GtkWebViewHost::~GtkWebViewHost() {
  // Windows go first, so no signal reaches a half-destroyed host.
  std::vector<GtkWidget*> widgets;
  for (const auto& [label, window] : impl_->windows) widgets.push_back(window->widget);
  impl_->loop_running = false;
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  impl_->children.clear();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

void GtkWebViewHost::set_command_handler(CommandHandler handler) {
  std::lock_guard hold(impl_->handlers_mutex);
  impl_->command_handler = std::move(handler);
}

void GtkWebViewHost::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard hold(impl_->handlers_mutex);
  impl_->window_event_handler = std::move(handler);
}

void GtkWebViewHost::set_user_agent(UserAgentOptions options) {
  std::lock_guard hold(impl_->handlers_mutex);
  impl_->user_agent = std::move(options);
}

int GtkWebViewHost::run_impl(std::function<void()> on_ready) {
  const bool posted = impl_->post([this, on_ready = std::move(on_ready)] {
    for (const auto& configured : impl_->inputs.windows) (void)create_window(configured);
    if (on_ready) on_ready();
  });
  if (!posted) return 1;
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code.load();
}

void GtkWebViewHost::quit_impl(int code) {
  impl_->exit_code = code;
  (void)impl_->post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

WebViewResult<> GtkWebViewHost::create_window_impl(WindowSettings settings) {
  if (settings.label.empty()) return invalid("a window needs a label");
  if (impl_->find_window(settings.label) != nullptr) return invalid("window " + settings.label + " exists already");
  auto window = std::make_unique<Impl::Window>();
  window->impl = impl_.get();
  window->label = settings.label;
  window->on_event = std::move(settings.on_event);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->widget = widget;
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  if (const auto& icon = impl_->inputs.default_icon; icon && icon->well_formed()) {
    GdkPixbuf* image = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB,
                                                TRUE, 8, static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(gtk_window, image);
    g_object_unref(image);
  }
  gtk_window_set_default_size(gtk_window, static_cast<int>(std::lround(settings.size.width)),
                              static_cast<int>(std::lround(settings.size.height)));
  if (settings.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(settings.min_size->width));
    hints.min_height = static_cast<int>(std::lround(settings.min_size->height));
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings.position) {
    gtk_window_move(gtk_window, static_cast<int>(std::lround(settings.position->x)),
                    static_cast<int>(std::lround(settings.position->y)));
  } else {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(gtk_window, settings.resizable);
  gtk_window_set_decorated(gtk_window, settings.decorations);
  gtk_window_set_keep_above(gtk_window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, settings.skip_taskbar);
  gtk_window_set_accept_focus(gtk_window, settings.focusable);
  gtk_window_set_focus_on_map(gtk_window, settings.focusable && settings.focus);
  if (settings.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  window->view = impl_->make_view(settings.label, settings.label, settings.url, false);
  Impl::View& view = *window->view;
  view.on_navigation = std::move(settings.on_navigation);
  view.on_new_window = std::move(settings.on_new_window);
  view.on_page_load = std::move(settings.on_page_load);
  if (settings.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view.web_view, &clear);
  }
  window->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window->overlay), GTK_WIDGET(view.web_view));
  gtk_container_add(GTK_CONTAINER(widget), window->overlay);
  gtk_widget_show(GTK_WIDGET(view.web_view));
  gtk_widget_show(window->overlay);

  Impl::Window* raw = window.get();
  g_signal_connect(window->overlay, "get-child-position", G_CALLBACK(&Impl::on_child_position), raw);
  g_signal_connect(widget, "delete-event", G_CALLBACK(&Impl::on_delete), raw);
  g_signal_connect(widget, "destroy", G_CALLBACK(&Impl::on_destroy), raw);
  g_signal_connect(widget, "show", G_CALLBACK(&Impl::on_shown), raw);
  g_signal_connect(widget, "hide", G_CALLBACK(&Impl::on_hidden), raw);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(&Impl::on_window_state), raw);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), raw);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), raw);
  {
    std::lock_guard hold(impl_->facts_mutex);
    impl_->window_facts[settings.label] = Impl::WindowFacts{view.local, false, false, false};
  }
  impl_->windows.emplace(settings.label, std::move(window));

  webkit_web_view_load_uri(view.web_view, settings.url.c_str());
  if (settings.visible) gtk_widget_show(widget);
  return {};
}

bool GtkWebViewHost::exists(std::string_view label) const { return impl_->facts_of(label).has_value(); }

std::vector<std::string> GtkWebViewHost::window_labels() const {
  std::lock_guard hold(impl_->facts_mutex);
  std::vector<std::string> labels;
  for (const auto& [label, facts] : impl_->window_facts) labels.push_back(label);
  return labels;
}

WebViewHost::EventTarget GtkWebViewHost::event_target(std::string_view label) const {
  const auto facts = impl_->facts_of(label);
  if (!facts) return EventTarget::Missing;
  return facts->local && impl_->may_listen(label) ? EventTarget::Takes : EventTarget::TakesNone;
}

WebViewResult<> GtkWebViewHost::show_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_widget_show(window.widget);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::hide_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_widget_hide(window.widget);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::close_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    if (impl_->deliver_close_request(window.label)) return {};
    return destroy_impl(label);
  });
}

WebViewResult<> GtkWebViewHost::destroy_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_widget_destroy(window.widget);  // "destroy" forgets the window
    return {};
  });
}

WebViewResult<> GtkWebViewHost::focus_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_window_present(GTK_WINDOW(window.widget));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::unminimize_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_window_deiconify(GTK_WINDOW(window.widget));
    return {};
  });
}

WebViewResult<bool> GtkWebViewHost::is_visible(std::string_view label) const {
  const auto facts = impl_->facts_of(label);
  if (!facts) return no_window(label);
  return facts->visible;
}

WebViewResult<bool> GtkWebViewHost::is_minimized(std::string_view label) const {
  const auto facts = impl_->facts_of(label);
  if (!facts) return no_window(label);
  return facts->minimized;
}

WebViewResult<> GtkWebViewHost::set_always_on_top_impl(std::string_view label, bool on) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_window_set_keep_above(GTK_WINDOW(window.widget), on);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_ignore_cursor_events_impl(std::string_view label, bool ignore) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_widget_realize(window.widget);
    GdkWindow* gdk = gtk_widget_get_window(window.widget);
    if (gdk == nullptr) return web_view_error(WebViewError::Kind::Failed, "the window has no surface");
    if (ignore) {
      // An empty input shape: clicks and moves go to the windows below.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
  });
}

WebViewResult<> GtkWebViewHost::request_user_attention_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_window_set_urgency_hint(GTK_WINDOW(window.widget), TRUE);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::clear_user_attention_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_window_set_urgency_hint(GTK_WINDOW(window.widget), FALSE);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_position_impl(std::string_view label, LogicalPosition position) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_window_move(GTK_WINDOW(window.widget), static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_size_impl(std::string_view label, LogicalSize size) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    if (!(size.width >= 1 && size.height >= 1)) return invalid("size out of range");
    gtk_window_resize(GTK_WINDOW(window.widget), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_physical_position_impl(std::string_view label, PhysicalPosition position) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    const int scale = gtk_widget_get_scale_factor(window.widget);
    gtk_window_move(GTK_WINDOW(window.widget), position.x / std::max(1, scale), position.y / std::max(1, scale));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_physical_size_impl(std::string_view label, PhysicalSize size) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    const auto scale = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(window.widget)));
    if (size.width / scale < 1 || size.height / scale < 1) return invalid("size out of range");
    gtk_window_resize(GTK_WINDOW(window.widget), static_cast<int>(size.width / scale),
                      static_cast<int>(size.height / scale));
    return {};
  });
}

WebViewResult<double> GtkWebViewHost::scale_factor_impl(std::string_view label) const {
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return no_window(label);
  return static_cast<double>(gtk_widget_get_scale_factor(window->widget));
}

namespace {

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  Monitor out;
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  out.position = {geometry.x * scale, geometry.y * scale};
  out.size = {static_cast<std::uint32_t>(std::max(0, geometry.width * scale)),
              static_cast<std::uint32_t>(std::max(0, geometry.height * scale))};
  out.scale_factor = scale;
  return out;
}

}  // namespace

WebViewResult<std::vector<Monitor>> GtkWebViewHost::available_monitors_impl(std::string_view label) const {
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return no_window(label);
  GdkDisplay* display = gtk_widget_get_display(window->widget);
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(monitor_of(monitor));
  }
  return monitors;
}

WebViewResult<std::optional<Monitor>> GtkWebViewHost::current_monitor_impl(std::string_view label) const {
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return no_window(label);
  GdkWindow* gdk = gtk_widget_get_window(window->widget);
  if (gdk == nullptr) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window->widget), gdk);
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitor_of(monitor)};
}

double GtkWebViewHost::content_top_inset(std::string_view) const { return 0; }

WebViewResult<> GtkWebViewHost::create_child_view_impl(ChildViewSettings settings) {
  Impl::Window* window = impl_->find_window(settings.parent);
  if (window == nullptr) return no_window(settings.parent);
  if (settings.label.empty()) return invalid("a view needs a label");
  if (impl_->find_child(settings.label) != nullptr) return invalid("view " + settings.label + " exists already");
  if (is_local_page_url(settings.url)) return invalid("a child view shows server pages only");
  auto view = impl_->make_view(settings.label, settings.parent, settings.url, true);
  view->on_navigation = std::move(settings.on_navigation);
  view->on_new_window = std::move(settings.on_new_window);
  view->on_page_load = std::move(settings.on_page_load);
  view->bounds = settings.bounds;
  WebKitWebView* web_view = view->web_view;
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(web_view));
  gtk_widget_show(GTK_WIDGET(web_view));
  impl_->children.emplace(settings.label, std::move(view));
  {
    std::lock_guard hold(impl_->facts_mutex);
    impl_->child_labels.insert(settings.label);
  }
  webkit_web_view_load_uri(web_view, settings.url.c_str());
  return {};
}

bool GtkWebViewHost::child_exists(std::string_view label) const {
  std::lock_guard hold(impl_->facts_mutex);
  return impl_->child_labels.contains(label);
}

WebViewResult<> GtkWebViewHost::set_child_bounds_impl(std::string_view label, ViewRect bounds) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    view.bounds = bounds;
    gtk_widget_queue_resize(GTK_WIDGET(view.web_view));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::show_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    gtk_widget_show(GTK_WIDGET(view.web_view));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::hide_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    gtk_widget_hide(GTK_WIDGET(view.web_view));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::navigate_child_impl(std::string_view label, std::string_view url) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    if (is_local_page_url(url)) return invalid("a child view shows server pages only");
    webkit_web_view_load_uri(view.web_view, std::string(url).c_str());
    return {};
  });
}

WebViewResult<> GtkWebViewHost::reload_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    webkit_web_view_reload(view.web_view);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::evaluate_in_child_impl(std::string_view label, std::string_view script) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    webkit_web_view_evaluate_javascript(view.web_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::close_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    GtkWidget* widget = GTK_WIDGET(view.web_view);
    impl_->children.erase(impl_->children.find(label));
    {
      std::lock_guard hold(impl_->facts_mutex);
      impl_->child_labels.erase(impl_->child_labels.find(label));
    }
    gtk_widget_destroy(widget);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::emit_impl(std::string_view event, const Json& payload, const EmitTargets& targets) {
  std::string script;
  try {
    script = webview::emit_script(event, payload);
  } catch (const std::exception&) {
    return invalid("the payload cannot be written");
  }
  if (main_thread().is_main_thread()) {
    impl_->deliver_event(script, targets.labels);
    return {};
  }
  std::weak_ptr<Impl> weak = impl_;
  const bool posted = impl_->post([weak, script = std::move(script), labels = targets.labels] {
    if (const auto impl = weak.lock()) impl->deliver_event(script, labels);
  });
  if (!posted) return web_view_error(WebViewError::Kind::MainLoopBusy, "the main loop has ended");
  return {};
}

// ---- For tests and benchmarks ----

bool GtkWebViewHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The loop blocks until something happens; a short tick wakes it to look at the clock
  // and at conditions other threads change.
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

bool GtkWebViewHost::page_loaded(std::string_view label) const {
  const auto facts = impl_->facts_of(label);
  return facts && facts->loaded;
}

std::string GtkWebViewHost::engine_user_agent() const { return impl_->engine_user_agent; }

WebViewResult<Json> GtkWebViewHost::run_script(std::string_view label, std::string_view body,
                                               std::chrono::milliseconds limit, bool child) {
  if (!main_thread().is_main_thread()) {
    return web_view_error(WebViewError::Kind::WrongThread, "run_script belongs to the main thread");
  }
  WebKitWebView* web_view = nullptr;
  if (child) {
    if (Impl::View* view = impl_->find_child(label)) web_view = view->web_view;
  } else if (Impl::Window* window = impl_->find_window(label)) {
    web_view = window->view->web_view;
  }
  if (web_view == nullptr) return no_window(label);
  struct Outcome {
    bool done = false;
    WebViewResult<Json> result = web_view_error(WebViewError::Kind::Failed, "no result");
  };
  auto outcome = std::make_shared<Outcome>();
  // The body's value goes through JSON on the page side, so any value comes back whole.
  const std::string wrapped = "const __value = await (async () => {" + std::string(body) +
                              "})(); return JSON.stringify(__value === undefined ? null : __value);";
  auto* holder = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      web_view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        out.done = true;
        if (value == nullptr) {
          out.result = web_view_error(WebViewError::Kind::Failed, error != nullptr ? error->message : "script failed");
          if (error != nullptr) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_string(value);
        auto parsed = parse_json_strict(text != nullptr ? text : "null");
        g_free(text);
        g_object_unref(value);
        if (parsed) {
          out.result = std::move(*parsed);
        } else {
          out.result = web_view_error(WebViewError::Kind::Failed, parsed.error());
        }
      },
      holder);
  if (!pump_until([&] { return outcome->done; }, limit)) {
    return web_view_error(WebViewError::Kind::Failed, "script timed out");
  }
  return outcome->result;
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
