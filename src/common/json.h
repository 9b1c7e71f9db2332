// JSON values keep their members in the order they were written or read (records cross
// the page boundary in a declared member order). The strict reader refuses what a lax one
// would quietly accept: duplicate members, trailing data, invalid UTF-8.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value; the error text is technical (for logs and tests only).
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Compact serialisation (no blanks), UTF-8 kept as is; invalid UTF-8 is replaced rather
// than throwing, so a stray byte from the system cannot take a command down.
std::string to_json_text(const Json& value);

// An error quotes at most this many characters of a bad value: a page that sends megabytes
// gets an error of a line, not a copy of what it sent.
inline constexpr std::size_t kQuotedCharacters = 64;

// `text` as a JSON string of its first kQuotedCharacters characters, followed by
// "… (<size> bytes)" when it was longer.
std::string quoted_prefix(std::string_view text);

// A record's optional member: its value, or null when it has none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace velmo
