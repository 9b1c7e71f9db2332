// The private scheme: the embedded assets, for our own pages only.
#include "common/failure.h"
#include "platform/linux/webview/gtk_web_view_host_impl.h"

#include "platform/linux/webview/rtc_script.h"

namespace velmo::platform {

void GtkWebViewHost::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Impl*>(data)->answer_scheme(request);
}

void GtkWebViewHost::Impl::answer_scheme(WebKitURISchemeRequest* request) {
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
  if (path != nullptr && answer_rtc_video(request, path)) return;
  std::expected<AssetAnswer, std::string> answer = Failure(std::string());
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
    // With the media stand-in, the page fetches received video from our own origin.
    const std::string policy = options.rtc ? webview::with_rtc_connect_source(*answer->content_security_policy)
                                           : *answer->content_security_policy;
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kLocalOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool GtkWebViewHost::Impl::is_local_view(WebKitWebView* web_view) const {
  if (web_view == nullptr) return false;
  for (const auto& [label, window] : windows) {
    if (window->view && window->view->web_view == web_view) return window->view->local;
  }
  return false;
}

}  // namespace velmo::platform
