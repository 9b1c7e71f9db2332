// The real-time media stand-in's way to local pages: its script message handler (top
// frame only, through the view's token), the events it sends to the view that owns an
// object, and received video under the private scheme.
#include "platform/linux/webview/gtk_web_view_host_impl.h"

#include <cstring>

#include "platform/linux/webview/bridge_script.h"
#include "platform/linux/webview/rtc_script.h"

namespace velmo::platform {

namespace {

// Holds one page call's reply until the stand-in answers, on whatever thread it answers.
// The engine's objects belong to the main thread: the answer is sent there, and so is the
// release, since the last holder can be the stand-in's worker once the posted answer ran.
struct RtcPendingReply {
  MainThread* main = nullptr;  // outlives every reply (it lives as long as the loop)
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~RtcPendingReply() {
    auto release = [reply = reply, context = context] {
      if (reply != nullptr) webkit_script_message_reply_unref(reply);
      if (context != nullptr) g_object_unref(context);
    };
    if (main == nullptr || main->is_main_thread()) {
      release();
      return;
    }
    // Once the loop has ended there is no page left, and the engine's objects go with the
    // process.
    (void)main->post(std::move(release));
  }
  void send(const RtcAnswer& answer) {
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      return;
    }
    const std::string text = to_json_text(*answer);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

void refuse(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

void GtkWebViewHost::Impl::add_rtc(View& view) {
  view.rtc_token = webview::new_bridge_token();
  const std::string source = webview::rtc_script(view.rtc_token);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(view.content, script);
  webkit_user_script_unref(script);
  const std::string handler(webview::kRtcHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(view.content, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(view.content, signal.c_str(), G_CALLBACK(on_rtc_message), &view);
}

gboolean GtkWebViewHost::Impl::on_rtc_message(WebKitUserContentManager*, JSCValue* value,
                                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->impl->shield([&] { view->impl->handle_rtc_call(*view, value, reply); });
  return TRUE;
}

void GtkWebViewHost::Impl::handle_rtc_call(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  char* text = jsc_value_to_json(value, 0);
  const std::size_t size = text != nullptr ? std::strlen(text) : 0;
  if (size > webview::kCallMessageLimit) {
    g_free(text);
    return refuse(reply, rtc_error("InvalidAccessError", "message too large"));
  }
  auto message = webview::read_rtc_call(text != nullptr ? std::string_view(text, size) : std::string_view());
  g_free(text);
  // Only the top frame's script knows the token, and the page shown must still be ours.
  const char* uri = webkit_web_view_get_uri(view.web_view);
  if (!message || message->token != view.rtc_token || uri == nullptr || !is_local_page_url(uri)) {
    return refuse(reply, rtc_error("NotAllowedError", "calls come from the top frame of a local page only"));
  }
  auto pending = std::make_shared<RtcPendingReply>();
  pending->main = &main;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<Impl> weak = weak_from_this();
  options.rtc->call(view.window_label, message->call, [weak, pending](RtcAnswer answer) {
    const auto impl = weak.lock();
    if (!impl) return;
    if (impl->main.is_main_thread()) {
      impl->shield([&] { pending->send(answer); });
      return;
    }
    (void)impl->post([pending, answer = std::move(answer)] { pending->send(answer); });
  });
}

void GtkWebViewHost::Impl::deliver_rtc_event(const std::string& owner, const Json& event) const {
  const Window* window = find_window(owner);
  if (window == nullptr || !window->view || !window->view->local) return;
  const std::string script = webview::rtc_event_script(event);
  webkit_web_view_evaluate_javascript(window->view->web_view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebViewHost::Impl::start_rtc() {
  if (!options.rtc) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  options.rtc->set_event_sink([weak](const std::string& owner, const Json& event) {
    const auto impl = weak.lock();
    if (!impl) return;
    (void)impl->post([weak, owner, event] {
      if (const auto held = weak.lock()) held->deliver_rtc_event(owner, event);
    });
  });
}

void GtkWebViewHost::Impl::close_rtc_owner(const std::string& owner) const {
  if (options.rtc) options.rtc->close_owner(owner);
}

namespace {

void finish_video(WebKitURISchemeRequest* request, const RtcVideoPoll& poll) {
  int status = 200;
  const char* reason = "OK";
  if (poll.kind == RtcVideoPoll::Kind::Ended) {
    status = 410;
    reason = "Gone";
  } else if (poll.kind == RtcVideoPoll::Kind::NotFound) {
    status = 404;
    reason = "Not Found";
  }
  auto* body = new std::string(poll.kind == RtcVideoPoll::Kind::Units ? poll.body : std::string());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer held) { delete static_cast<std::string*>(held); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kLocalOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool GtkWebViewHost::Impl::answer_rtc_video(WebKitURISchemeRequest* request, std::string_view path) {
  if (!path.starts_with(webview::kRtcVideoPath)) return false;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view query;
  if (uri != nullptr) {
    const std::string_view full(uri);
    if (const std::size_t mark = full.find('?'); mark != std::string_view::npos) query = full.substr(mark + 1);
  }
  const auto wanted = webview::read_rtc_video_request(path, query);
  std::string owner;
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  for (const auto& [label, window] : windows) {
    if (window->view && window->view->web_view == requester) owner = label;
  }
  if (!options.rtc || !wanted || owner.empty()) {
    finish_video(request, {RtcVideoPoll::Kind::NotFound, {}});
    return true;
  }
  if (wanted->key) options.rtc->request_key_unit(owner, wanted->track_id);
  // The request stays open until the stand-in answers: a unit came, or a second passed.
  g_object_ref(request);
  std::weak_ptr<Impl> weak = weak_from_this();
  options.rtc->poll_video(owner, wanted->track_id, wanted->after, [weak, request](RtcVideoPoll poll) {
    const auto impl = weak.lock();
    const auto finish = [request, poll = std::move(poll)] {
      finish_video(request, poll);
      g_object_unref(request);
    };
    if (!impl || !impl->post(finish)) {
      // No loop is left to answer on: the engine's request goes with the process.
      return;
    }
  });
  return true;
}

}  // namespace velmo::platform
