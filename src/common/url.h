// URL parsing and serialisation by the WHATWG URL Standard (absolute URLs only: there is
// never a base URL), plus the percent-encoding and application/x-www-form-urlencoded
// helpers that request builders need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a lower-case domain (IDNA ToASCII), dotted IPv4, "[...]" IPv6 in
  // its compressed form, or an opaque host. Empty when there is none (see has_host).
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default port
  // The serialised path: "/a/b" (an http or https URL always has at least "/"), or the
  // opaque path of URLs like "mailto:x@y" (opaque_path true).
  std::string path;
  std::optional<std::string> query;     // without the "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without the "#"; "" for a bare "#"
  // A host was given ("file:///x" and "foo://" have an empty one; "mailto:x" has none).
  bool has_host = false;
  bool opaque_path = false;

  std::string serialize() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other URL.
  std::string origin() const;
  // The path followed by "?" and the query when there is one: what goes on a request line.
  std::string path_and_query() const;
  bool is_special() const;
};

// Parses an absolute URL; nullopt for anything the standard calls a failure (no scheme,
// a special URL without a host, a bad port, a forbidden host code point, a bad IPv4 or IPv6
// address, an IDNA error...).
std::optional<Url> parse_url(std::string_view input);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21); nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The standard's percent-encode sets (every byte outside printable ASCII is in all of them).
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,  // also turns a space into "+"
};

// Percent-encodes every byte of `bytes` in the set (upper-case hexadecimal digits).
std::string percent_encode(std::string_view bytes, EncodeSet set);
// The component percent-encode set: what a value needs to sit anywhere in a URL.
std::string percent_encode_component(std::string_view bytes);
// Decodes every "%" followed by two hexadecimal digits; anything else is kept as it is.
std::string percent_decode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "name=value" pairs joined by "&", space as "+",
// every byte outside letters, digits and "*-._" percent-encoded.
std::string form_urlencoded_encode(const FormPairs& pairs);
// The reverse: empty sequences between "&" are skipped, a pair without "=" has an empty
// value, "+" reads as a space; invalid UTF-8 turns into U+FFFD.
FormPairs form_urlencoded_parse(std::string_view text);

}  // namespace velmo
