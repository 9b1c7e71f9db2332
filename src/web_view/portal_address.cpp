/*
 * Decides, by comparing text alone, which paths the page may ask for and which addresses the view
 * may load. An address is parsed first, its origin compared, and only then is its path matched
 * against the portal's path rule or a short list of fixed pages and prefixes. The origin that
 * callers pass in is expected in the form portal_origin returns, without a trailing slash.
 */
#include "web_view/portal_address.h"

#include <array>

#include "common/url.h"
#include "core/server_origin.h"

namespace velmo::web_view {
namespace {

constexpr std::string_view portal_root = "/mon-velmo";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool path_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '%'; }
bool query_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '=' || c == '&' || c == '%' || c == '.';
}

// Tests each percent sign in turn; the length check comes first so that a path ending in "%2" is
// not read past its end.
bool holds_escaped_dot(std::string_view path) {
  for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    if (at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] == 'e' || path[at + 2] == 'E')) return true;
  }
  return false;
}

// The root must end the path or be followed by a slash: /mon-velmo/x passes, /mon-velmo2 does not.
bool is_under_portal(std::string_view path) {
  return path == portal_root ||
         (path.size() > portal_root.size() && path.starts_with(portal_root) && path[portal_root.size()] == '/');
}

bool is_legal_page(std::string_view path) {
  static constexpr std::array<std::string_view, 6> pages = {
      "/cgv", "/cgu", "/tarifs", "/retractation", "/confidentialite", "/mentions-legales"};
  for (const auto page : pages) {
    if (path == page) return true;
  }
  return false;
}

// An origin serialised as "null" is refused even if the expected text is "null" too.
bool has_origin(const Url& url, std::string_view origin) {
  const std::string own = url.origin();
  return own != "null" && own == origin;
}

}  // namespace

bool normalize_portal_path(std::string_view text) {
  if (text.size() > portal_path_limit) return false;
  const std::size_t mark = text.find('?');
  const std::string_view path = text.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : text.substr(mark + 1);
  if (!is_under_portal(path)) return false;
  // Searches the whole text, so ".." is refused in the query as well, where a single dot is legal.
  if (text.find("..") != std::string_view::npos || text.find("//") != std::string_view::npos ||
      text.find('\\') != std::string_view::npos) {
    return false;
  }
  for (const char c : path) {
    if (!path_char(c)) return false;
  }
  for (const char c : query) {
    if (!query_char(c)) return false;
  }
  return !holds_escaped_dot(path);
}

// Every trailing slash goes, because origins are compared byte for byte and dudadu_web_open
// appends a path that starts with one.
std::expected<std::string, std::string> portal_origin() {
  auto origin = core::server_origin();
  if (!origin) return origin;
  while (origin->ends_with('/')) origin->pop_back();
  return origin;
}

bool has_portal_origin(std::string_view url, std::string_view origin) {
  const auto parsed = parse_url(url);
  return parsed && has_origin(*parsed, origin);
}

bool allowed_portal_url(std::string_view url, std::string_view origin) {
  const auto parsed = parse_url(url);
  if (!parsed || !has_origin(*parsed, origin)) return false;
  const std::string& path = parsed->path;
  // /cgv passes as a page and /cgv/x by its prefix, while /cgu/x is refused.
  return normalize_portal_path(path) || path == "/dudadu/entree" || path.starts_with("/_next/") ||
         path.starts_with("/api/") || path.starts_with("/downloads/") || is_legal_page(path) ||
         path.starts_with("/cgv/");
}

}  // namespace velmo::web_view
