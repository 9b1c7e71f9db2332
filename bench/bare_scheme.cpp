/*
 * Unpacks the embedded assets into a map of path to plain bytes, then answers requests for the
 * bare scheme straight from it. The map must be filled before the scheme is registered, as the
 * handler keeps a bare pointer to it.
 */
#include "bare_scheme.h"

#include <webkit2/webkit2.h>

#include "core/assets.h"

namespace velmo::bench {
namespace {

constexpr const char* kEntryPage = "/index.html";

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<const PageFiles*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto it = files.find(path != nullptr ? path : kEntryPage);
  // The second lookup needs no check of its own: embedded_page_files gives an error instead of a
  // map without the entry page.
  if (it == files.end()) it = files.find(kEntryPage);
  const std::string& body = it->second;
  // The stream borrows the map's bytes, and the null destroy function means it frees nothing; a
  // map changed during a request would pull them away.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   std::string(core::content_type_for(it->first)).c_str());
  g_object_unref(stream);
}

}  // namespace

std::expected<PageFiles, std::string> embedded_page_files() {
  PageFiles files;
  for (const auto& entry : core::embedded_assets().entries) {
    auto plain = core::brotli_decompress(entry.compressed, entry.plain_size);
    if (!plain) return std::unexpected(std::string(entry.path) + ": " + plain.error());
    files.emplace(std::string(entry.path), std::move(*plain));
  }
  if (!files.contains(kEntryPage)) return std::unexpected(std::string("no entry page among the page's files"));
  return files;
}

void register_bare_scheme(WebKitWebContext* context, const PageFiles& files) {
  webkit_web_context_register_uri_scheme(context, "bare", answer, const_cast<PageFiles*>(&files), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
}

}  // namespace velmo::bench
