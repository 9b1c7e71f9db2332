// The portal's addresses: which portal paths the page may open, the portal origin, and
// which addresses the portal view may load.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmo::web_view {

inline constexpr std::size_t portal_path_limit = 300;

// A path under /mon-velmo with an optional query, at most 300 bytes, of plain ASCII, with
// no "..", "//", backslash or percent-escaped dot ("%2e" in any case, which the engine
// would read as a dot segment and so leave /mon-velmo). Nothing is decoded or rewritten.
bool normalize_portal_path(std::string_view text);

// The built-in server origin, validated, without a trailing "/"; or the validation's text.
std::expected<std::string, std::string> portal_origin();

// True when `url` parses and the ASCII serialisation of its origin is `origin`, byte for
// byte (addresses without a host never have it).
bool has_portal_origin(std::string_view url, std::string_view origin);

// An address of `origin` the portal view may load: a portal page, the entry address, the
// site's assets and API, or one of its legal pages. The query is never looked at.
bool allowed_portal_url(std::string_view url, std::string_view origin);

}  // namespace velmo::web_view
