#include "platform/linux/webview/gtk_web_view_host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <source_location>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/assets.h"
#include "core/capabilities.h"
#include "core/crash_log.h"
#include "platform/configured_windows.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> missing(std::string_view label) {
  return std::unexpected("no window " + std::string(label));
}
std::unexpected<std::string> missing_child(std::string_view label) {
  return std::unexpected("no view " + std::string(label));
}
std::unexpected<std::string> off_main() { return std::unexpected(std::string("not on the main thread")); }

// Reports the exception being handled (call inside a catch block) as a panic at `where`.
void report_escaped_exception(std::source_location where) {
  try {
    throw;
  } catch (const std::exception& error) {
    core::report_panic(where, error.what());
  } catch (...) {
    core::report_panic(where, "exception of unknown type");
  }
}

// An exception must never unwind through the engine's or GLib's C frames: one that escapes
// program code called back from there is reported as a panic, and the callback carries on
// with its safe answer (`fallback`).
template <class Body>
void shielded(Body&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    body();
  } catch (...) {
    report_escaped_exception(where);
  }
}
template <class R, class Body>
R shielded_or(R fallback, Body&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    return body();
  } catch (...) {
    report_escaped_exception(where);
    return fallback;
  }
}

// The thread that runs the main loop (the one that created the host).
std::atomic<std::thread::id> main_loop_thread{};

// Runs `task` on the main loop's thread; from that thread itself, at once. From any other
// thread it always waits for the loop: g_main_context_invoke would run it right there on
// a thread that manages to acquire the context (while the loop is between iterations or
// not running), calling the engine off its thread.
void post_to_main(std::function<void()> task) {
  if (std::this_thread::get_id() == main_loop_thread.load()) {
    shielded([&] { task(); });
    return;
  }
  auto* heap = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        shielded([&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  g_main_context_wakeup(nullptr);
}

std::string uri_of(WebKitURIRequest* request) {
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace

struct GtkWebViewHost::Impl : std::enable_shared_from_this<GtkWebViewHost::Impl> {
  struct View {
    Impl* impl = nullptr;
    std::string label;        // window label, or the child view's own label
    std::string window_label;  // the window it sits in
    bool local = false;
    bool child = false;
    WebKitWebView* web_view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    NavigationPolicy on_navigation;
    NewWindowHandler on_new_window;
    PageLoadHandler on_page_load;
    ViewRect bounds;
    bool loaded = false;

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

  std::shared_ptr<const core::AppConfig> config;
  GtkWebViewOptions options;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  UserAgentOptions user_agent;
  std::string engine_user_agent;
  std::string policy;  // the production policy with the kept hash sources
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<View>, std::less<>> children;
  // What local pages of each window label may call, worked out once per label: the
  // configuration never changes while the program runs.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants;
  std::atomic<int> exit_code{0};
  bool loop_running = false;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  bool allowed(std::string_view label, core::PageOrigin origin, std::string_view command) {
    if (origin != core::PageOrigin::Local) return false;
    auto it = grants.find(label);
    if (it == grants.end()) {
      const auto names = core::granted_commands(*config, label);
      it = grants.emplace(std::string(label), std::set<std::string, std::less<>>(names.begin(), names.end())).first;
    }
    return it->second.contains(command);
  }

  Window* find_window(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  View* find_child(std::string_view label) const {
    const auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.get();
  }

  // Runs `act` on window `label` on the main thread; the error when it cannot.
  template <class Act>
  std::expected<void, std::string> with_window(std::string_view label, Act act) {
    if (!on_main()) return off_main();
    Window* window = find_window(label);
    if (window == nullptr) return missing(label);
    return act(*window);
  }
  template <class Act>
  std::expected<void, std::string> with_child(std::string_view label, Act act) {
    if (!on_main()) return off_main();
    View* view = find_child(label);
    if (view == nullptr) return missing_child(label);
    return act(*view);
  }

  std::string local_user_agent() const {
    return user_agent.local.empty() ? macos_user_agent(engine_user_agent) : user_agent.local;
  }
  std::string server_user_agent() const {
    return user_agent.server.empty() ? local_user_agent() : user_agent.server;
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
    view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                  "user-content-manager", view->content, nullptr));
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
    shielded([&] { view->impl->handle_call(*view, value, reply); });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* view = static_cast<View*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const std::string url = uri_of(webkit_navigation_action_get_request(action));
        if (shielded_or(false, [&] { return view->allows_navigation(url); })) {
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
        if (!view->local && view->on_new_window) shielded([&] { view->on_new_window(url); });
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
    if (event == WEBKIT_LOAD_FINISHED) view->loaded = true;
    if (!view->on_page_load) return;
    const char* uri = webkit_web_view_get_uri(web_view);
    shielded([&] {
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
    shielded([&] {
      const std::string url = uri_of(webkit_navigation_action_get_request(action));
      if (!view->local && view->on_new_window) view->on_new_window(url);
    });
    return nullptr;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    return shielded_or(false, [&] { return window->impl->deliver_close_request(window->label); }) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    shielded([&] { window->impl->forget_window(window->label); });
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    shielded([&] { window->impl->deliver(window->label, WindowEventKind::Focused); });
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    shielded([&] { window->impl->deliver(window->label, WindowEventKind::Unfocused); });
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

  // True when a handler kept the window open.
  bool deliver_close_request(const std::string& label) {
    Window* window = find_window(label);
    if (window == nullptr) return false;
    WindowEvent event{WindowEventKind::CloseRequested, label};
    const WindowEventHandler own = window->on_event;
    if (window_event_handler) window_event_handler(event);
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
    if (window_event_handler) window_event_handler(event);
    if (handler) handler(event);
  }

  // By value: the label usually belongs to the window being forgotten.
  void forget_window(std::string label) {
    const auto it = windows.find(label);
    if (it == windows.end()) return;
    std::unique_ptr<Window> window = std::move(it->second);
    windows.erase(it);
    std::erase_if(children, [&](const auto& entry) { return entry.second->window_label == label; });
    const WindowEventHandler own = window->on_event;
    window.reset();
    deliver(label, WindowEventKind::Destroyed, &own);
    // The application ends with its last window.
    if (windows.empty() && loop_running) gtk_main_quit();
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
    std::expected<core::AssetResponse, std::string> answer = std::unexpected(std::string());
    shielded([&] {
      answer = core::answer_asset_request(*config->assets, path != nullptr ? path : "/",
                                          config->security.content_security_policy);
    });
    if (!answer) return fail("asset unavailable");
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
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

// Replies once, on the main thread; a responder dropped unanswered still answers, so no
// page promise waits for ever.
namespace {

struct PendingReply {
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
    post_to_main([held, held_context, was_answered, name] {
      if (!was_answered) {
        const std::string text = webview::reply_text(false, Json("Command " + name + " answered nothing"));
        JSCValue* result = jsc_value_new_string(held_context, text.c_str());
        webkit_script_message_reply_return_value(held, result);
        g_object_unref(result);
      }
      webkit_script_message_reply_unref(held);
      g_object_unref(held_context);
    });
  }
};

Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending](std::expected<Json, std::string> answer) {
    if (pending->answered.exchange(true)) return;
    const bool ok = answer.has_value();
    Json value = ok ? std::move(*answer) : Json(answer.error());
    post_to_main([pending, ok, value = std::move(value)] { pending->send(ok, value); });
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
  const core::PageOrigin origin =
      view.local && uri != nullptr && is_local_page_url(uri) ? core::PageOrigin::Local : core::PageOrigin::Remote;
  if (!allowed(view.window_label, origin, *name)) return respond(std::unexpected(acl_refusal(*name)));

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
    if (!core::open_url_in_scope(*config, view.window_label, *url)) {
      return respond(std::unexpected("Not allowed to open url " + *url));
    }
    if (!options.url_opener) return respond(std::unexpected(std::string("No URL opener")));
    auto opened = options.url_opener->open(*url);
    if (!opened) return respond(std::unexpected(opened.error()));
    return respond(Json(nullptr));
  }
  CommandCall call{*name, std::move(args), view.window_label, respond};
  if (!command_handler || !command_handler(std::move(call))) respond(std::unexpected(unknown_command_refusal(*name)));
}

// ---- The host ----

std::expected<std::shared_ptr<GtkWebViewHost>, std::string> GtkWebViewHost::create(
    std::shared_ptr<const core::AppConfig> config, GtkWebViewOptions options) {
  if (!config || config->assets == nullptr) return std::unexpected(std::string("no application configuration"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display to show windows on"));
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->options = std::move(options);
  impl->main_thread = std::this_thread::get_id();
  main_loop_thread.store(impl->main_thread);
  impl->policy = core::policy_with_hashes(impl->config->security.content_security_policy,
                                          impl->config->assets->script_hashes);
  if (impl->options.ephemeral) {
    impl->context = webkit_web_context_new_ephemeral();
  } else {
    impl->context = webkit_web_context_new();
  }
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_scheme_request, impl.get(), nullptr);
  // Nothing is ever downloaded, whatever a page asks.
  g_signal_connect(impl->context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                   nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The engine's own user agent, read from fresh settings.
  WebKitSettings* settings = webkit_settings_new();
  const char* agent = webkit_settings_get_user_agent(settings);
  impl->engine_user_agent = agent != nullptr ? agent : "";
  g_object_unref(settings);
  return std::shared_ptr<GtkWebViewHost>(new GtkWebViewHost(std::move(impl)));
}

GtkWebViewHost::GtkWebViewHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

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

void GtkWebViewHost::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void GtkWebViewHost::set_window_event_handler(WindowEventHandler handler) {
  impl_->window_event_handler = std::move(handler);
}
void GtkWebViewHost::set_user_agent(UserAgentOptions options) { impl_->user_agent = std::move(options); }

int GtkWebViewHost::run(std::function<void()> on_ready) {
  if (!impl_->on_main()) return 1;
  auto* ready = new std::function<void()>([this, on_ready = std::move(on_ready)] {
    for (const auto& configured : impl_->config->windows) {
      (void)create_window(window_settings_for(configured));
    }
    if (on_ready) on_ready();
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        shielded([&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code.load();
}

void GtkWebViewHost::quit(int code) {
  impl_->exit_code = code;
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::expected<void, std::string> GtkWebViewHost::create_window(WindowSettings settings) {
  if (!impl_->on_main()) return off_main();
  if (settings.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (impl_->find_window(settings.label) != nullptr) {
    return std::unexpected("window " + settings.label + " exists already");
  }
  auto window = std::make_unique<Impl::Window>();
  window->impl = impl_.get();
  window->label = settings.label;
  window->on_event = std::move(settings.on_event);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->widget = widget;
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  const core::WindowIcon& icon = impl_->config->default_icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* image = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB,
                                                TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4), nullptr, nullptr);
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
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), raw);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), raw);
  impl_->windows.emplace(settings.label, std::move(window));

  webkit_web_view_load_uri(view.web_view, settings.url.c_str());
  if (settings.visible) gtk_widget_show(widget);
  return {};
}

bool GtkWebViewHost::exists(std::string_view label) const { return impl_->find_window(label) != nullptr; }

std::vector<std::string> GtkWebViewHost::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) labels.push_back(label);
  return labels;
}

std::expected<void, std::string> GtkWebViewHost::show(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_widget_show(window.widget);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::hide(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_widget_hide(window.widget);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::close(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    if (impl_->deliver_close_request(window.label)) return {};
    return destroy(label);
  });
}

std::expected<void, std::string> GtkWebViewHost::destroy(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_widget_destroy(window.widget);  // "destroy" forgets the window
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::focus(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_window_present(GTK_WINDOW(window.widget));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::unminimize(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_window_deiconify(GTK_WINDOW(window.widget));
    return {};
  });
}

std::expected<bool, std::string> GtkWebViewHost::is_visible(std::string_view label) const {
  if (!impl_->on_main()) return off_main();
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return missing(label);
  return gtk_widget_get_visible(window->widget) == TRUE;
}

std::expected<bool, std::string> GtkWebViewHost::is_minimized(std::string_view label) const {
  if (!impl_->on_main()) return off_main();
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return missing(label);
  GdkWindow* gdk = gtk_widget_get_window(window->widget);
  if (gdk == nullptr) return false;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::expected<void, std::string> GtkWebViewHost::set_always_on_top(std::string_view label, bool on) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_window_set_keep_above(GTK_WINDOW(window.widget), on);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_widget_realize(window.widget);
    GdkWindow* gdk = gtk_widget_get_window(window.widget);
    if (gdk == nullptr) return std::unexpected(std::string("the window has no surface"));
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

std::expected<void, std::string> GtkWebViewHost::request_user_attention(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_window_set_urgency_hint(GTK_WINDOW(window.widget), TRUE);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::set_position(std::string_view label, LogicalPosition position) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    gtk_window_move(GTK_WINDOW(window.widget), static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::set_size(std::string_view label, LogicalSize size) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    if (!(size.width >= 1 && size.height >= 1)) return std::unexpected(std::string("size out of range"));
    gtk_window_resize(GTK_WINDOW(window.widget), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::set_physical_position(std::string_view label,
                                                                       PhysicalPosition position) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    const int scale = gtk_widget_get_scale_factor(window.widget);
    gtk_window_move(GTK_WINDOW(window.widget), position.x / std::max(1, scale), position.y / std::max(1, scale));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::set_physical_size(std::string_view label, PhysicalSize size) {
  return impl_->with_window(label, [&](Impl::Window& window) -> std::expected<void, std::string> {
    const auto scale = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(window.widget)));
    if (size.width / scale < 1 || size.height / scale < 1) return std::unexpected(std::string("size out of range"));
    gtk_window_resize(GTK_WINDOW(window.widget), static_cast<int>(size.width / scale),
                      static_cast<int>(size.height / scale));
    return {};
  });
}

std::expected<double, std::string> GtkWebViewHost::scale_factor(std::string_view label) const {
  if (!impl_->on_main()) return off_main();
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return missing(label);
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

std::expected<std::vector<Monitor>, std::string> GtkWebViewHost::available_monitors(std::string_view label) const {
  if (!impl_->on_main()) return off_main();
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return missing(label);
  GdkDisplay* display = gtk_widget_get_display(window->widget);
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(monitor_of(monitor));
  }
  return monitors;
}

std::expected<std::optional<Monitor>, std::string> GtkWebViewHost::current_monitor(std::string_view label) const {
  if (!impl_->on_main()) return off_main();
  Impl::Window* window = impl_->find_window(label);
  if (window == nullptr) return missing(label);
  GdkWindow* gdk = gtk_widget_get_window(window->widget);
  if (gdk == nullptr) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window->widget), gdk);
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitor_of(monitor)};
}

double GtkWebViewHost::content_top_inset(std::string_view) const { return 0; }

std::expected<void, std::string> GtkWebViewHost::create_child_view(ChildViewSettings settings) {
  if (!impl_->on_main()) return off_main();
  Impl::Window* window = impl_->find_window(settings.parent);
  if (window == nullptr) return missing(settings.parent);
  if (settings.label.empty()) return std::unexpected(std::string("a view needs a label"));
  if (impl_->find_child(settings.label) != nullptr) {
    return std::unexpected("view " + settings.label + " exists already");
  }
  if (is_local_page_url(settings.url)) return std::unexpected(std::string("a child view shows server pages only"));
  auto view = impl_->make_view(settings.label, settings.parent, settings.url, true);
  view->on_navigation = std::move(settings.on_navigation);
  view->on_new_window = std::move(settings.on_new_window);
  view->on_page_load = std::move(settings.on_page_load);
  view->bounds = settings.bounds;
  WebKitWebView* web_view = view->web_view;
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(web_view));
  gtk_widget_show(GTK_WIDGET(web_view));
  impl_->children.emplace(settings.label, std::move(view));
  webkit_web_view_load_uri(web_view, settings.url.c_str());
  return {};
}

bool GtkWebViewHost::child_exists(std::string_view label) const { return impl_->find_child(label) != nullptr; }

std::expected<void, std::string> GtkWebViewHost::set_child_bounds(std::string_view label, ViewRect bounds) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    view.bounds = bounds;
    gtk_widget_queue_resize(GTK_WIDGET(view.web_view));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::show_child(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    gtk_widget_show(GTK_WIDGET(view.web_view));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::hide_child(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    gtk_widget_hide(GTK_WIDGET(view.web_view));
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::navigate_child(std::string_view label, std::string_view url) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    if (is_local_page_url(url)) return std::unexpected(std::string("a child view shows server pages only"));
    webkit_web_view_load_uri(view.web_view, std::string(url).c_str());
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::reload_child(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    webkit_web_view_reload(view.web_view);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::evaluate_in_child(std::string_view label, std::string_view script) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    webkit_web_view_evaluate_javascript(view.web_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::close_child(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> std::expected<void, std::string> {
    GtkWidget* widget = GTK_WIDGET(view.web_view);
    impl_->children.erase(impl_->children.find(label));
    gtk_widget_destroy(widget);
    return {};
  });
}

std::expected<void, std::string> GtkWebViewHost::emit(std::string_view event, const Json& payload,
                                                      const EmitTargets& targets) {
  std::string script;
  try {
    script = webview::emit_script(event, payload);
  } catch (const std::exception&) {
    return std::unexpected(std::string("the payload cannot be written"));
  }
  std::weak_ptr<Impl> weak = impl_;
  auto deliver = [weak, script = std::move(script), labels = targets.labels] {
    const auto impl = weak.lock();
    if (!impl) return;
    for (const auto& [label, window] : impl->windows) {
      if (!window->view || !window->view->local) continue;
      if (!labels.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
      webkit_web_view_evaluate_javascript(window->view->web_view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (impl_->on_main()) {
    for (const auto& label : targets.labels) {
      if (impl_->find_window(label) == nullptr) return missing(label);
    }
    deliver();
    return {};
  }
  post_to_main(std::move(deliver));
  return {};
}

// ---- For tests and benchmarks ----

bool GtkWebViewHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The loop blocks until something happens; a short tick wakes it to look at the clock
  // and at conditions other threads change.
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

bool GtkWebViewHost::page_loaded(std::string_view label) const {
  Impl::Window* window = impl_->find_window(label);
  return window != nullptr && window->view && window->view->loaded;
}

std::string GtkWebViewHost::engine_user_agent() const { return impl_->engine_user_agent; }

std::expected<Json, std::string> GtkWebViewHost::run_script(std::string_view label, std::string_view body,
                                                            std::chrono::milliseconds limit, bool child) {
  if (!impl_->on_main()) return off_main();
  WebKitWebView* web_view = nullptr;
  if (child) {
    if (Impl::View* view = impl_->find_child(label)) web_view = view->web_view;
  } else if (Impl::Window* window = impl_->find_window(label)) {
    web_view = window->view->web_view;
  }
  if (web_view == nullptr) return missing(label);
  struct Outcome {
    bool done = false;
    std::expected<Json, std::string> result = std::unexpected(std::string("no result"));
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
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        out.done = true;
        if (value == nullptr) {
          out.result = std::unexpected(std::string(error != nullptr ? error->message : "script failed"));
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
          out.result = std::unexpected(parsed.error());
        }
      },
      holder);
  if (!pump_until([&] { return outcome->done; }, limit)) return std::unexpected(std::string("script timed out"));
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
