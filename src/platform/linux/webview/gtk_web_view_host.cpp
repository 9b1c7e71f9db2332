// The host: its engine context, the windows and their views, window events, and what the
// tests and benchmarks read. The other parts of the host are beside it (see the _impl header).
#include "common/failure.h"
#include "platform/linux/webview/gtk_web_view_host_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <system_error>

#include "platform/linux/private_folder.h"
#include "platform/platform_texts.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform {

using gtk_host::Clock;
using gtk_host::invalid;

namespace {

// Each certificate is taken for its host only; one that does not parse is an error.
std::expected<void, std::string> allow_certificates(WebKitWebContext* context,
                                                    const std::vector<GtkWebViewOptions::AllowedCertificate>& allowed) {
  // Stops at the first certificate that cannot be read and names its host; the entries before it
  // are already allowed in the context by then.
  for (const auto& entry : allowed) {
    GError* error = nullptr;
    // A length of -1 means the text is read up to its terminating NUL.
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(entry.pem.c_str(), -1, &error);
    if (certificate == nullptr) {
      std::string message = error != nullptr ? error->message : "unreadable";
      if (error != nullptr) g_error_free(error);
      return std::unexpected("certificate for " + entry.host + ": " + message);
    }
    // The reference made by the parser is ours, so it is dropped once the context has been given
    // the certificate.
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, entry.host.c_str());
    g_object_unref(certificate);
  }
  return {};
}

}  // namespace

// Only puts the paths together and creates nothing. For the name "demo", with no XDG variables
// set, they are ~/.local/share/demo and ~/.cache/demo.
WebEngineFolders default_web_engine_folders(std::string_view name) {
  return {std::filesystem::path(g_get_user_data_dir()) / std::string(name),
          std::filesystem::path(g_get_user_cache_dir()) / std::string(name)};
}

// ---- Views and their windows ----

auto GtkWebViewHost::Impl::make_view(std::string label, std::string window_label, const std::string& url, bool child)
    -> std::unique_ptr<View> {
  // The View is made on the heap first because its address is handed to the signal handlers below.
  // Moving the unique_ptr into a window or into `children` later does not change that address.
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
    view->bridge_token = webview::new_bridge_token();
    // The token is stored in the view and written into its script in the same step, as handle_call
    // compares what the page sends with the stored one.
    const std::string source = webview::bridge_script(view->window_label, view->bridge_token);
    // The two null lists set no address filter, so the script runs in whatever page the top frame
    // loads. That is why handle_call looks at the view's current address again for a call.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, script);
    webkit_user_script_unref(script);
    const std::string handler(webview::kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content, handler.c_str(), nullptr);
    // The part after "::" is the signal's detail, here the handler's name, so on_script_message
    // runs for messages posted to this handler and no other.
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(view->content, signal.c_str(), G_CALLBACK(on_script_message), view.get());
    if (options.rtc) add_rtc(*view);
  }
  WebKitSettings* settings = new_settings(view->local);
  const gboolean automated = webview::controlled_by_automation(options.automation, view->window_label, child);
  // The context, the content manager and the automation flag can only be given while the web view
  // is being constructed, so the script, the handler and the settings are prepared before this
  // point.
  view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                "user-content-manager", view->content, "is-controlled-by-automation",
                                                automated, nullptr));
  // The web view holds its own reference to the settings.
  g_object_unref(settings);
  // The handlers receive the bare View pointer, so none of these signals may reach them once the
  // View is gone.
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
  g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());
  g_signal_connect(view->web_view, "load-failed", G_CALLBACK(on_load_failed), view.get());
  g_signal_connect(view->web_view, "permission-request", G_CALLBACK(on_permission_request), view.get());
  g_signal_connect(view->web_view, "create", G_CALLBACK(on_create), view.get());
  g_signal_connect(view->web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), view.get());
  return view;
}

// The engine's page process of a view ended without being asked to (a crash, its memory
// limit): the window would stay blank, so the page is loaded again, at most three times in
// a row a minute apart or less. The end is logged with its cause either way, and the media
// objects the page owned are given back at once, whether or not a new page comes.
void GtkWebViewHost::Impl::on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                                     gpointer data) {
  auto* view = static_cast<View*>(data);
  // An end the program asked for is no failure: it is neither logged nor counted, and nothing is
  // reloaded.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const bool crashed = reason == WEBKIT_WEB_PROCESS_CRASHED;
  const auto now = std::chrono::steady_clock::now();
  // The minute runs from the previous end, not from the first. Ends at 0, 50, 100 and 140 seconds
  // count 1, 2, 3 and 4, so the first three reload and the fourth does not. An end at 200 seconds
  // or later starts again at 1.
  view->engine_ends = now - view->engine_ended_at < std::chrono::minutes(1) ? view->engine_ends + 1 : 1;
  // Updated for an end without reload as well, so the quiet minute is measured from the latest
  // end.
  view->engine_ended_at = now;
  constexpr int reloads_in_a_row = 3;
  const bool reload = view->engine_ends <= reloads_in_a_row;
  std::cerr << "velmo web view \"" << view->label << "\": the engine's page process "
            << (crashed ? "crashed" : "went over its memory limit")
            << (reload ? "; the page is loaded again" : "; not loaded again, it ended too often") << std::endl;
  // Runs before the reload, so it takes back what the ended page owned and cannot touch what the
  // new page opens. Only local views were given the media bridge in make_view.
  if (view->local) view->impl->close_rtc_owner(view->label);
  if (reload) webkit_web_view_reload(web_view);
}

namespace {

// Works through the text once, character by character, so the "&" of an entity it has just written
// is not escaped again: `a<b & c` becomes `a&lt;b &amp; c`. Bytes of multi-byte UTF-8 characters
// pass unchanged. The single quote is not escaped, so the result must not go into an attribute in
// single quotes.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page refers to no other resource, so it can be shown when the network is what failed. The
// text is escaped at both places, as it is plain text and not markup.
std::string failure_page(std::string_view text) {
  return "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>" + escape_html(text) +
         "</title><body style=\"font-family:sans-serif;display:grid;place-items:center;height:90vh;margin:0\">"
         "<p>" +
         escape_html(text) + "</p></body></html>";
}

// A load that gave way to another (a newer load, a refused navigation) has not failed.
bool superseded(const GError* error) {
  // An error code means something only within its domain, so the two are compared together.
  // Without an error the load counts as failed, not as superseded.
  return error != nullptr &&
         ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
          (error->domain == WEBKIT_POLICY_ERROR &&
           error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
}

}  // namespace

gboolean GtkWebViewHost::Impl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                              gpointer data) {
  // Only notes the failure. The engine reports the load as finished after this signal, and
  // on_load_changed then puts the failure page in its place.
  auto* view = static_cast<View*>(data);
  // While the failure page itself is loading, a further error is left to the engine; taking it up
  // here could load the failure page over and over.
  if (superseded(error) || view->showing_failure) return FALSE;
  // A page that did not load is no finished page: its end is not reported, and the view
  // shows the owner's own text instead of the engine's.
  view->load_failed = true;
  // Copied because the address is needed again after this handler has returned, when the failure
  // page is loaded under it.
  view->failed_uri = uri != nullptr ? uri : "";
  // TRUE keeps the engine from showing its own error page. Without a text of the owner's, that
  // page is what the user gets.
  return view->load_failure_text.empty() ? FALSE : TRUE;
}

void GtkWebViewHost::Impl::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  // For a failed load with a text, the order is: started, failed, finished, then started and
  // finished of the failure page. The owner hears of the first start only; the rest is absorbed by
  // load_failed and showing_failure.
  auto* view = static_cast<View*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (view->showing_failure) {
    // The flag falls with the end of the failure page, so the next real load is reported again.
    if (event == WEBKIT_LOAD_FINISHED) view->showing_failure = false;
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    view->load_failed = false;
    // A new page replaces the one that owned the media objects.
    if (view->local && view->page_shown) view->impl->close_rtc_owner(view->label);
    // Set after the check above, so the first load of a view closes nothing, while the second and
    // later ones close what the page before them owned.
    view->page_shown = true;
  }
  // This branch also ends the handling when there is no failure text: the window is not marked as
  // loaded and no finished load is reported.
  if (event == WEBKIT_LOAD_FINISHED && view->load_failed) {
    view->load_failed = false;
    if (!view->load_failure_text.empty()) {
      view->showing_failure = true;
      webkit_web_view_load_alternate_html(web_view, failure_page(view->load_failure_text).c_str(),
                                          view->failed_uri.c_str(), nullptr);
    }
    return;
  }
  // Facts are kept for windows only, so a child view's finished load must not write to them. The
  // mark is not taken back here when another load starts.
  if (event == WEBKIT_LOAD_FINISHED && !view->child) {
    view->impl->change_facts(view->label, [](WindowFacts& facts) { facts.loaded = true; });
  }
  if (!view->on_page_load) return;
  // Asked for at the moment of the event, so after a redirect the finished load can carry another
  // address than the started one.
  const char* uri = webkit_web_view_get_uri(web_view);
  // The owner's callback runs shielded because a C++ exception must not unwind through the
  // engine's C code, which called this handler.
  view->impl->shield([&] {
    view->on_page_load(uri != nullptr ? uri : "",
                       event == WEBKIT_LOAD_FINISHED ? PageLoadKind::Finished : PageLoadKind::Started);
  });
}

gboolean GtkWebViewHost::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  Impl* impl = window->impl;
  // TRUE stops the close. With FALSE the toolkit goes on to destroy the window, which leads to
  // on_destroy and forget_window, the same path that destroy_impl takes.
  return shielded_or(false, [&] { return impl->deliver_close_request(window->label); }) ? TRUE : FALSE;
}

void GtkWebViewHost::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // forget_window frees the Window that `window` points to, so nothing may use the pointer after
  // this line.
  window->impl->shield([&] { window->impl->forget_window(window->label); });
}

void GtkWebViewHost::Impl::on_shown(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Visibility is recorded when the toolkit reports it, not when it is requested, so is_visible
  // can answer from the facts without asking the widget.
  window->impl->change_facts(window->label, [](WindowFacts& facts) { facts.visible = true; });
}

void GtkWebViewHost::Impl::on_hidden(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->change_facts(window->label, [](WindowFacts& facts) { facts.visible = false; });
}

gboolean GtkWebViewHost::Impl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // new_window_state is the complete state and not just what changed, so writing it on any state
  // event, such as a maximise, keeps the fact right.
  const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->impl->change_facts(window->label, [&](WindowFacts& facts) { facts.minimized = minimized; });
  return FALSE;
}

gboolean GtkWebViewHost::Impl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->shield([&] { window->impl->deliver(window->label, WindowEventKind::Focused); });
  // FALSE lets the toolkit's own focus handling run afterwards; TRUE would stop it, and the window
  // would not learn that it has the focus.
  return FALSE;
}

gboolean GtkWebViewHost::Impl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->shield([&] { window->impl->deliver(window->label, WindowEventKind::Unfocused); });
  return FALSE;
}

WindowEventHandler GtkWebViewHost::Impl::shared_window_handler() const {
  // Hands out a copy, so the lock is released before the handler runs. A handler may therefore
  // call set_window_event_handler itself without waiting for a lock its own thread holds.
  std::lock_guard hold(handlers_mutex);
  return window_event_handler;
}

// True when a handler kept the window open.
bool GtkWebViewHost::Impl::deliver_close_request(const std::string& label) {
  // A label without a window has nothing to keep open, so the answer is false.
  Window* window = find_window(label);
  if (window == nullptr) return false;
  WindowEvent event{WindowEventKind::CloseRequested, label};
  // Copied before any handler runs, because a handler may destroy the window and with it the
  // Window that holds on_event.
  const WindowEventHandler own = window->on_event;
  // The shared handler goes first and both get the same event object, so either can prevent the
  // close, and the window's own handler has the last word.
  if (const WindowEventHandler shared = shared_window_handler()) shared(event);
  if (own) own(event);
  return event.close_prevented;
}

void GtkWebViewHost::Impl::deliver(const std::string& label, WindowEventKind kind, const WindowEventHandler* own) {
  WindowEvent event{kind, label};
  WindowEventHandler handler;
  // `own` is passed for a window that has already left the map, where the lookup below would find
  // nothing. Otherwise the handler is copied, so that it outlives a window destroyed while it
  // runs.
  if (own != nullptr) {
    handler = *own;
  } else if (Window* window = find_window(label)) {
    handler = window->on_event;
  }
  if (const WindowEventHandler shared = shared_window_handler()) shared(event);
  if (handler) handler(event);
}

// By value: the label usually belongs to the window being forgotten.
void GtkWebViewHost::Impl::forget_window(std::string label) {
  const auto it = windows.find(label);
  // Forgetting an unknown label does nothing, so a second call for the same window is harmless.
  if (it == windows.end()) return;
  // The window leaves the map before it is freed, so whatever runs in the meantime finds no window
  // under this label instead of a half-destroyed one.
  std::unique_ptr<Window> window = std::move(it->second);
  windows.erase(it);
  // The child widgets sit in the window's overlay and go with it; here their View records are
  // dropped.
  std::erase_if(children, [&](const auto& entry) { return entry.second->window_label == label; });
  {
    std::lock_guard hold(facts_mutex);
    window_facts.erase(label);
    // Has to follow the erase above: a label is removed because `children` no longer has it.
    // Together with the window's facts it goes under one lock, so other threads see the window and
    // its child views vanish at once.
    std::erase_if(child_labels, [&](const std::string& child) { return children.find(child) == children.end(); });
  }
  // Saved before the Window is freed, since the Destroyed event is delivered after that.
  const WindowEventHandler own = window->on_event;
  window.reset();
  close_rtc_owner(label);
  // Delivered when maps and facts no longer hold the window, so a handler that asks for the label
  // gets "missing". It may even create a new window, under the same label or another; `windows` is
  // then not empty and the check below keeps the loop running.
  deliver(label, WindowEventKind::Destroyed, &own);
  // The application ends with its last window.
  if (windows.empty() && loop_running) gtk_main_quit();
}

// ---- The host ----

std::expected<std::shared_ptr<GtkWebViewHost>, std::string> GtkWebViewHost::create(MainThread& main,
                                                                                   WebViewInputs inputs,
                                                                                   GtkWebViewOptions options) {
  if (!main.is_main_thread()) return Failure("the web views belong to the main thread");
  // These two are required up front, since handle_call uses may_call without testing it.
  // may_open_url may be absent: handle_call tests it and refuses to open addresses without it.
  if (!inputs.may_call || !inputs.answer_asset) return Failure("no access rule or asset answer");
  // An ephemeral host touches no folder and leaves the process's file mask as it is.
  if (!options.ephemeral) {
    // Owner-only; a wrong entry in their place is set aside for a fresh folder.
    if (auto ready = ensure_renewable_private_folder(options.data_folder, engine_data_folder_prefix); !ready) {
      return std::unexpected(ready.error());
    }
    if (auto ready = ensure_renewable_private_folder(options.cache_folder, engine_cache_folder_prefix); !ready) {
      return std::unexpected(ready.error());
    }
    // The engine's processes start later and inherit the mask: what they write (local
    // storage, salts, the HSTS store, cookies) is for this user only.
    umask(077);
  }
  // The checking form reports a missing display as a result, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return Failure("no display to show windows on");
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
  // From here on the options are read through impl->options, as the parameter has been moved from.
  impl->options = std::move(options);
  if (impl->options.ephemeral) {
    // This context keeps its website data in memory, so the two folders are not used.
    impl->context = webkit_web_context_new_ephemeral();
  } else {
    const std::string data = impl->options.data_folder.string();
    const std::string cache = impl->options.cache_folder.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the data manager.
    g_object_unref(manager);
  }
  // One unreadable certificate stops the creation, so a host is not started with an entry silently
  // left out.
  if (auto allowed = allow_certificates(impl->context, impl->options.allowed_certificates); !allowed) {
    return std::unexpected(allowed.error());
  }
  impl->start_rtc();
  const std::string scheme(kLocalScheme);
  // Must come before the first view, which may load an address of this scheme at once. The handler
  // gets a bare pointer with no release function, so the Impl has to outlive the requests of this
  // context.
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_scheme_request, impl.get(), nullptr);
  // Nothing is ever downloaded, whatever a page asks.
  g_signal_connect(
      impl->context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Marked as secure, the scheme causes no mixed-content refusals; marked as CORS-enabled, it can
  // be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The window is looked up when a session asks for it, as none exists yet at this point; null
  // means there is no such window. The closure holds a bare pointer, since a shared one could keep
  // the Impl alive through the context that the Impl itself holds.
  webview::allow_automation(impl->context, impl->options.automation, [impl = impl.get()]() -> WebKitWebView* {
    const Impl::Window* window = impl->find_window(impl->options.automation.window_label);
    return window != nullptr && window->view ? window->view->web_view : nullptr;
  });
  // The engine's own user agent, read from fresh settings.
  WebKitSettings* settings = webkit_settings_new();
  const char* agent = webkit_settings_get_user_agent(settings);
  // The string belongs to the settings object, so it is copied before that is released.
  impl->engine_user_agent = agent != nullptr ? agent : "";
  g_object_unref(settings);
  return std::shared_ptr<GtkWebViewHost>(new GtkWebViewHost(main, std::move(impl)));
}

GtkWebViewHost::GtkWebViewHost(MainThread& main, std::shared_ptr<Impl> impl)
    : WebViewHost(main), impl_(std::move(impl)) {}

GtkWebViewHost::~GtkWebViewHost() {
  // Windows go first, so no signal reaches a half-destroyed host.
  std::vector<GtkWidget*> widgets;
  // The widgets are collected first because destroying one runs forget_window, which erases from
  // `windows` and would invalidate this loop.
  for (const auto& [label, window] : impl_->windows) widgets.push_back(window->widget);
  // Cleared before the windows go, so that forgetting the last one does not call gtk_main_quit
  // from the destructor.
  impl_->loop_running = false;
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  impl_->children.clear();
  // The media side stops before the pending events are worked off, so what it still posts is
  // handled while the Impl exists. The context is released after that, as the last step.
  if (impl_->options.rtc) impl_->options.rtc->shutdown();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

void GtkWebViewHost::set_command_handler(CommandHandler handler) {
  // handle_call copies the handler under the same lock. A new handler applies from the next call
  // on, while a call already under way finishes with the old one.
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
  // Posted before gtk_main, which does not return until the loop ends. on_ready runs after the
  // configured windows have been tried; one that cannot be created is passed over and does not
  // stop the others.
  const bool posted = impl_->post([this, on_ready = std::move(on_ready)] {
    for (const auto& configured : impl_->inputs.windows) (void)create_window(configured);
    if (on_ready) on_ready();
  });
  if (!posted) return 1;
  // Set before the loop starts, because forget_window ends the loop on the last window only while
  // this is true.
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  // Quitting: every capture and connection stops with the loop.
  if (impl_->options.rtc) impl_->options.rtc->shutdown();
  return impl_->exit_code.load();
}

void GtkWebViewHost::quit_impl(int code) {
  // Stored before the quit is posted, so run_impl finds the code when gtk_main returns.
  impl_->exit_code = code;
  (void)impl_->post([] {
    // gtk_main_quit may only be called while a main loop is running, and the posted work can also
    // run outside one, as in the destructor or pump_until.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

WebViewResult<> GtkWebViewHost::create_window_impl(WindowSettings settings) {
  // Both refusals come before any widget is made, so they leave nothing to undo.
  if (settings.label.empty()) return invalid("a window needs a label");
  if (impl_->find_window(settings.label) != nullptr) return invalid("window " + settings.label + " exists already");
  auto window = std::make_unique<Impl::Window>();
  window->impl = impl_.get();
  window->label = settings.label;
  window->on_event = std::move(settings.on_event);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->widget = widget;
  // The media picker finds the window it is modal to by this.
  g_object_set_data_full(G_OBJECT(widget), "velmo-window-label", g_strdup(settings.label.c_str()), g_free);
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  if (const auto& icon = impl_->inputs.default_icon; icon && icon->well_formed()) {
    // The image does not copy the pixels: it refers to the icon in `inputs`, which must stay
    // unchanged while a window uses it. A row is width times 4 bytes, so an icon 32 pixels wide
    // has rows of 128 bytes.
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
  // A window that may not take the focus does not get it on appearing either, even when `focus` is
  // set.
  gtk_window_set_focus_on_map(gtk_window, settings.focusable && settings.focus);
  if (settings.transparent) {
    // The visual has to be chosen before the window is realized. It is null on a screen without an
    // alpha channel, and the window then keeps its default visual.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
    // Stops the toolkit from painting the theme's background. Transparency needs this, the visual
    // and the clear web view background below together.
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  // A window's own view carries the window's label twice, as view label and as window label;
  // handle_call judges a call by the second. No failure text is set for this view, so a failed
  // load shows the engine's own page.
  window->view = impl_->make_view(settings.label, settings.label, settings.url, false);
  Impl::View& view = *window->view;
  view.on_navigation = std::move(settings.on_navigation);
  view.on_new_window = std::move(settings.on_new_window);
  view.on_page_load = std::move(settings.on_page_load);
  if (settings.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view.web_view, &clear);
  }
  // The window's view is the base layer of the overlay, and create_child_view_impl lays the child
  // views over it.
  window->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window->overlay), GTK_WIDGET(view.web_view));
  gtk_container_add(GTK_CONTAINER(widget), window->overlay);
  // The inner widgets are shown right away and the window itself only at the end, so show_impl has
  // nothing but the outer widget to show.
  gtk_widget_show(GTK_WIDGET(view.web_view));
  gtk_widget_show(window->overlay);

  // Stays valid when the unique_ptr moves into the map below, since the Window itself does not
  // move.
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
    // The entry exists before the window can be shown or its page can finish, so the signal
    // handlers have facts to change. The three flags start as false.
    impl_->window_facts[settings.label] = Impl::WindowFacts{view.local, false, false, false};
  }
  impl_->windows.emplace(settings.label, std::move(window));

  // Loading starts after the signals are connected and the window is in the map, so no event of
  // the load is missed. `view` still refers to the same object, as only the pointer to its Window
  // moved. A window that stays hidden loads its page too.
  webkit_web_view_load_uri(view.web_view, settings.url.c_str());
  if (settings.visible) gtk_widget_show(widget);
  return {};
}

bool GtkWebViewHost::exists(std::string_view label) const { return impl_->facts_of(label).has_value(); }

std::vector<std::string> GtkWebViewHost::window_labels() const {
  // The list is a copy taken under the lock; a window in it may be gone by the time the caller
  // uses its label.
  std::lock_guard hold(impl_->facts_mutex);
  std::vector<std::string> labels;
  for (const auto& [label, facts] : impl_->window_facts) labels.push_back(label);
  return labels;
}

WebViewHost::EventTarget GtkWebViewHost::event_target(std::string_view label) const {
  const auto facts = impl_->facts_of(label);
  if (!facts) return EventTarget::Missing;
  // The same two conditions as in deliver_event, so "Takes" is answered for a window whose page
  // would be sent the event. A server page or a label that may not listen gives TakesNone.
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
    // A close that a handler prevented is still a success for the caller, who cannot tell it from
    // a completed close by the result.
    if (impl_->deliver_close_request(window.label)) return {};
    // Goes by the label again instead of using `window`, because one of the handlers may just have
    // destroyed that window.
    return destroy_impl(label);
  });
}

// on_destroy runs inside gtk_widget_destroy, so the reference `window` is dead when that call
// returns.
WebViewResult<> GtkWebViewHost::destroy_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    gtk_widget_destroy(window.widget);  // "destroy" forgets the window
    return {};
  });
}

WebViewResult<> GtkWebViewHost::focus_impl(std::string_view label) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    // Presenting also shows a hidden window and restores a minimized one, besides raising it.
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
  // An unknown label is an error and not "hidden", so a caller can tell the two apart.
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
    // A window that was never shown has no surface to shape yet; realizing it creates one without
    // showing it.
    gtk_widget_realize(window.widget);
    GdkWindow* gdk = gtk_widget_get_window(window.widget);
    if (gdk == nullptr) return web_view_error(WebViewError::Kind::Failed, "the window has no surface");
    if (ignore) {
      // An empty input shape: clicks and moves go to the windows below.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      // A null region removes the shape, so the whole window takes input again.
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
    // Written as a negated comparison so that NaN, for which any such comparison is false, is
    // refused too. The test comes before rounding: 0.6 is refused although it would round to 1.
    if (!(size.width >= 1 && size.height >= 1)) return invalid("size out of range");
    gtk_window_resize(GTK_WINDOW(window.widget), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_physical_position_impl(std::string_view label, PhysicalPosition position) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    const int scale = gtk_widget_get_scale_factor(window.widget);
    // The toolkit counts in logical pixels, so physical ones are divided by the scale, with the
    // rest cut off towards zero: at scale 2, 301 becomes 150 and -301 becomes -150.
    gtk_window_move(GTK_WINDOW(window.widget), position.x / std::max(1, scale), position.y / std::max(1, scale));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::set_physical_size_impl(std::string_view label, PhysicalSize size) {
  return impl_->with_window(label, [&](Impl::Window& window) -> WebViewResult<> {
    // Unsigned like the size fields, so the division does not mix signs. At scale 2 a width of 1
    // gives 0 and is refused on the next line.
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
  // The toolkit knows whole factors only, so the result is 1.0, 2.0 and so on.
  return static_cast<double>(gtk_widget_get_scale_factor(window->widget));
}

namespace {

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  Monitor out;
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  // The geometry comes in logical pixels and is multiplied back to physical ones: a monitor of
  // 1920 by 1080 at scale 2 is reported as 3840 by 2160. This is the reverse of
  // set_physical_size_impl.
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
  // The label serves to find the display; the list then holds all its monitors, not just the one
  // the window is on.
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
  // An unknown label is an error, but a window without a surface or monitor is a success with an
  // empty value, since it is simply on no monitor yet.
  if (gdk == nullptr) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window->widget), gdk);
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitor_of(monitor)};
}

// The label is not checked, so an unknown one gets 0 as well.
double GtkWebViewHost::content_top_inset(std::string_view) const { return 0; }

// ---- For tests and benchmarks ----

bool GtkWebViewHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The loop blocks until something happens; a short tick wakes it to look at the clock
  // and at conditions other threads change.
  const auto deadline = Clock::now() + limit;
  // With a wake-up every 5 milliseconds, the wait passes its limit by little more than that and
  // the time a handler takes.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Tested once before the loop, so a condition that already holds returns true at once, even with
  // a limit of zero.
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

// Runs `body` as the body of an async function and waits for its value: "return 2 + 2" gives 4,
// and a body that returns nothing gives null. While it waits it turns the main loop, so other
// handlers run inside this call and may even close the window.
WebViewResult<Json> GtkWebViewHost::run_script(std::string_view label, std::string_view body,
                                               std::chrono::milliseconds limit, bool child) {
  if (!main_thread().is_main_thread()) {
    return web_view_error(WebViewError::Kind::WrongThread, "run_script belongs to the main thread");
  }
  WebKitWebView* web_view = nullptr;
  if (child) {
    // Windows and child views are looked up separately, so `child` decides where the label is
    // searched.
    if (Impl::View* view = impl_->find_child(label)) web_view = view->web_view;
  } else if (Impl::Window* window = impl_->find_window(label)) {
    web_view = window->view->web_view;
  }
  if (web_view == nullptr) return no_window(label);
  struct Outcome {
    bool done = false;
    WebViewResult<Json> result = web_view_error(WebViewError::Kind::Failed, "no result");
  };
  // Shared with the callback because this function may time out and return first; a late answer
  // then still writes to an Outcome that exists.
  auto outcome = std::make_shared<Outcome>();
  // The body's value goes through JSON on the page side, so any value comes back whole.
  const std::string wrapped = "const __value = await (async () => {" + std::string(body) +
                              "})(); return JSON.stringify(__value === undefined ? null : __value);";
  // The engine's callback takes one plain pointer, so the shared pointer travels in a heap object
  // of its own.
  auto* holder = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      web_view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the heap object back, so it is freed on every way out of the callback.
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Set before the result is filled in, which does no harm: the waiting loop runs on this
        // same thread and looks at it only after the callback has returned.
        out.done = true;
        if (value == nullptr) {
          out.result = web_view_error(WebViewError::Kind::Failed, error != nullptr ? error->message : "script failed");
          if (error != nullptr) g_error_free(error);
          return;
        }
        // The string is a copy that belongs to this code, hence the g_free once it is parsed.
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
  // A timeout ends the waiting only; the script is not stopped and may go on acting on the page.
  if (!pump_until([&] { return outcome->done; }, limit)) {
    return web_view_error(WebViewError::Kind::Failed, "script timed out");
  }
  return outcome->result;
}

}  // namespace velmo::platform
