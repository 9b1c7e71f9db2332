/*
 * Writes a monitor's properties as one text and hashes it, so equal properties give an equal
 * identifier. The name is walked one character at a time, escaped and set in quotes, which keeps a
 * colon inside it apart from the separators.
 */
#include "control/monitor_id.h"

#include <charconv>
#include <cstdio>

#include "common/crypto.h"

namespace velmo::control {
namespace {

// Reads one character of `text` (valid UTF-8 or not) and its length.
char32_t next_character(std::string_view text, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off at the end of the text is read as a single byte, so the caller never steps
  // past the end.
  if (length > text.size()) length = 1;
  if (length == 1) return lead;
  // For the bytes C3 A9 the mask is 0x1F, which leaves 3; the second byte adds its low six bits
  // and gives 0xE9.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return c;
}

// The name between double quotes with the escapes of a debug form.
std::string debug_quoted(std::string_view name) {
  std::string out = "\"";
  while (!name.empty()) {
    std::size_t length = 1;
    const char32_t c = next_character(name, length);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(name.substr(0, length));
    }
    name.remove_prefix(length);
  }
  out += '"';
  return out;
}

std::string shortest(double value) {
  char buffer[64];
  // Without a format, to_chars writes the fewest digits that read back as the same double: 2.0
  // becomes 2 and 1.5 stays 1.5.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

}  // namespace

std::string monitor_key_text(const platform::Monitor& monitor) {
  std::string text = monitor.name ? "Some(" + debug_quoted(*monitor.name) + ")" : "None";
  text += ":" + std::to_string(monitor.position.x) + ":" + std::to_string(monitor.position.y);
  text += ":" + std::to_string(monitor.size.width) + ":" + std::to_string(monitor.size.height);
  text += ":" + shortest(monitor.scale_factor);
  return text;
}

std::string monitor_id(const platform::Monitor& monitor) {
  return "display-" + crypto::sha256_hex(monitor_key_text(monitor));
}

}  // namespace velmo::control
