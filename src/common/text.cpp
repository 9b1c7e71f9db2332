/*
 * Checks, decodes, trims and cleans UTF-8 text, and parses unsigned decimals, without consulting
 * the locale. sequence_length judges whether the bytes at the front are well formed, while decode
 * turns them into a code point and trusts that they are. The public functions walk a shrinking
 * view or a growing offset with these two, advancing by the length they report. Functions that
 * return a string_view point into the caller's buffer, so that buffer must outlive the result.
 */
#include "common/text.h"

#include <algorithm>
#include <limits>

namespace velmo {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at the start of `bytes`, or the length of its
// longest well-formed prefix as a negative number (at least one byte is then replaced).
int sequence_length(std::string_view bytes) {
  // Callers pass at least one byte; an empty view has no lead to read.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  int length = 0;
  // Bounds for the second byte, which some leads narrow. E0 and F0 raise the low end to refuse
  // overlong forms, ED lowers the high end to keep out surrogates, and F4 lowers it to stop at
  // U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const auto byte = static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    const bool in_range = i == 1 ? byte >= low && byte <= high : is_continuation(byte);
    // The failing byte is not counted, so it is examined afresh as a possible lead. For E2 82 41
    // the result is -2: utf8_lossy writes one U+FFFD for the first two bytes and keeps the 41 as
    // "A".
    if (!in_range) return -i;
  }
  return length;
}

// Decodes the character at the start of valid UTF-8 `text`; `length` gets its size.
char32_t decode(std::string_view text, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text takes the remaining bytes, so callers never step
  // past the end.
  if (length > text.size()) {
    length = text.size();
    return replacement;
  }
  if (length == 1) return lead;
  // The mask drops the length bits of the lead. For E2 82 AC, length is 3 and the mask 0x0F,
  // leaving 0x2; the next bytes give 0x82 and then 0x20AC.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The white-space character that `text` starts with, if it starts with a well-formed one;
// its size goes to `length`. Bytes that are not valid UTF-8 are never white space.
bool starts_with_space(std::string_view text, std::size_t& length) {
  // Checked first because decode does not verify continuation bytes, and a malformed sequence
  // could otherwise come out as a space.
  if (sequence_length(text) < 0) return false;
  return is_unicode_space(decode(text, length));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Four, six and six bits: U+FFFD becomes EF BF BD.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
      continue;
    }
    append_utf8(out, replacement);
    // The negative result is at least one byte in size, so the loop always advances.
    bytes.remove_prefix(static_cast<std::size_t>(-length));
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string_view trim_start_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    if (!starts_with_space(text, length)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view first_word(std::string_view text) {
  text = trim_start_unicode_space(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t length = 0;
    if (starts_with_space(text.substr(end), length)) break;
    const int size = sequence_length(text.substr(end));
    // Malformed bytes count as part of the word and are stepped over as a unit.
    end += static_cast<std::size_t>(size > 0 ? size : -size);
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_start_unicode_space(text);
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t length = 0;
    // The space must reach exactly to the end. In a space followed by a stray 80, the step back
    // lands on the space, but its length of 1 falls short of the 2 bytes left, so trimming stops
    // and both stay.
    if (!starts_with_space(text.substr(start), length) || start + length != text.size()) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t kept = 0; kept < count && end < text.size(); ++kept) {
    std::size_t length = 0;
    // Only the length matters here; count is in code points, so a well-formed multi-byte character
    // is kept whole or left out.
    decode(text.substr(end), length);
    end += length;
  }
  return std::string(text.substr(0, end));
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = 0;
    const char32_t c = decode(text, length);
    // Tab and line breaks fall in the control range too, so they are removed without a space in
    // their place.
    if (!is_control(c)) out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

// Bytes outside A to Z pass unchanged, which leaves multi-byte UTF-8 sequences intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many elements from b as a
  // holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // One leading plus is accepted; a lone "+", a second plus or a minus sign yields nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value at 1844674407370955161, digit 5
    // passes and gives the 64-bit maximum, while digit 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_unsigned_decimal32(std::string_view text) {
  const std::optional<std::uint64_t> value = parse_unsigned_decimal(text);
  // 4294967295 is the last value accepted.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::u32string> utf8_characters(std::string_view text) {
  // The whole text is validated up front, as decode requires, so one malformed sequence gives
  // nullopt rather than a partial result.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::u32string out;
  while (!text.empty()) {
    std::size_t length = 0;
    out.push_back(decode(text, length));
    text.remove_prefix(length);
  }
  return out;
}

bool is_control_character(char32_t c) { return is_control(c); }

}  // namespace velmo
