/*
 * Reduces the built-in address to a bare https origin, or refuses it with a text, and prepares the
 * client and empty requests for backend calls.
 */
#include "core/server_origin.h"

#include "common/failure.h"
#include "build_config.h"
#include "common/text.h"
#include "common/url.h"

namespace velmo::core {
std::expected<std::string, std::string> validate_server_origin(std::string_view text) {
  const auto url = parse_url(trim_unicode_space(text));
  if (!url) return Failure(invalid_origin_text);
  const bool bare_https = url->scheme == "https" && url->username.empty() && url->password.empty() && !url->query &&
                          !url->fragment && url->path == "/";
  if (!bare_https) return Failure(https_origin_required_text);
  // The path is "/" by now, so the serialized URL ends in a slash; cutting it keeps origin plus
  // "/path" from holding two.
  std::string origin = url->serialize();
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::expected<std::string, std::string> server_origin() { return validate_server_origin(build::server_origin); }

std::expected<http::Client, std::string> build_http_client() {
  http::Settings settings;
  settings.connect_timeout = http::Milliseconds(3000);
  settings.total_timeout = http::Milliseconds(6000);
  // A followed redirect could carry a request to a host that never passed validate_server_origin.
  settings.follow_redirects = false;
  auto client = http::Client::create(settings);
  if (!client) return Failure(http_client_unavailable_text);
  return std::move(*client);
}

http::Request new_backend_request(std::string_view method, std::string_view url) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  return request;
}

// The comparison is exact: null, a number or "Production" all count as foreign.
bool is_foreign_environment(const Json& value) { return !(value.is_string() && value == "production"); }

}  // namespace velmo::core
