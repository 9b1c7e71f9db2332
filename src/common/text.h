// Text rules shared by the whole program: reading bytes as UTF-8, trimming Unicode white
// space, counting characters (Unicode scalar values, not bytes), ASCII case and strict
// decimals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is valid UTF-8 as it stands.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the Unicode scalar value `c`.
void append_utf8(std::string& out, char32_t c);

// `text` without Unicode white space (the White_Space property) at either end. Bytes that
// are not valid UTF-8 are never taken for white space.
std::string_view trim_unicode_space(std::string_view text);

// `text` without Unicode white space at its start (same rule).
std::string_view trim_start_unicode_space(std::string_view text);

// The first word of `text` (valid UTF-8), words being separated by Unicode white space;
// empty when there is none.
std::string_view first_word(std::string_view text);

// The first `count` characters of `text` (valid UTF-8), the rest dropped.
std::string first_characters(std::string_view text, std::size_t count);

// `text` (valid UTF-8) without U+0000..U+001F and U+007F..U+009F.
std::string without_control_characters(std::string_view text);

// The characters (Unicode scalar values) of `text`; none when it is not valid UTF-8.
std::optional<std::u32string> utf8_characters(std::string_view text);
// Whether `c` is one of U+0000..U+001F and U+007F..U+009F.
bool is_control_character(char32_t c);

// ASCII letters lowered; every other byte (UTF-8 included) kept as it is.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
// Equal once ASCII letters are lowered on both sides.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// An unsigned decimal: an optional leading "+", then one or more ASCII digits, nothing
// else; nothing when it does not fit.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::uint32_t> parse_unsigned_decimal32(std::string_view text);

// Calls `visit(line)` for each line of `text` in order until it answers true. Lines end
// at "\n"; a "\r" before it is dropped.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace velmo
