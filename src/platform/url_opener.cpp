/*
 * Judges an address by its characters alone: first the scheme before the first colon, then the
 * whole string for control bytes.
 */
#include "platform/url_opener.h"

namespace velmo::platform {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_openable_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  // An empty address has no colon, so it fails before url[0] is read.
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char c : url) {
    // Where char is signed, non-ASCII bytes are negative and would be refused as below 0x20
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace velmo::platform
