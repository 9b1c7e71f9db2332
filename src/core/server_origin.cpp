#include "core/server_origin.h"

#include "build_config.h"
#include "common/url.h"

namespace velmo::core {
namespace {

// The UTF-8 forms of the Unicode White_Space characters beyond ASCII.
constexpr std::string_view kWideWhiteSpace[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text) {
  while (true) {
    const std::size_t before = text.size();
    while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
    for (const auto space : kWideWhiteSpace) {
      if (text.starts_with(space)) text.remove_prefix(space.size());
      if (text.ends_with(space)) text.remove_suffix(space.size());
    }
    if (text.size() == before) return text;
  }
}

}  // namespace

std::expected<std::string, std::string> validate_server_origin(std::string_view text) {
  const auto url = parse_url(trim(text));
  if (!url) return std::unexpected(std::string(kInvalidOriginText));
  const bool bare_https = url->scheme == "https" && url->username.empty() && url->password.empty() &&
                          !url->query && !url->fragment && url->path == "/";
  if (!bare_https) return std::unexpected(std::string(kHttpsOriginRequiredText));
  std::string origin = url->serialize();
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::expected<std::string, std::string> server_origin() { return validate_server_origin(build::server_origin); }

std::expected<http::Client, std::string> build_http_client() {
  http::Settings settings;
  settings.connect_timeout = http::Milliseconds(3000);
  settings.total_timeout = http::Milliseconds(6000);
  settings.follow_redirects = false;
  auto client = http::Client::create(settings);
  if (!client) return std::unexpected(std::string(kHttpClientUnavailableText));
  return std::move(*client);
}

http::Request new_backend_request(std::string_view method, std::string_view url) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  return request;
}

}  // namespace velmo::core
