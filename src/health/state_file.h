// The small-state-file rule of computer care's files (preferences, notices, health): a
// whole read of at most 65,536 bytes holding exactly one JSON value, and a compact write
// to the sibling ".pending" renamed over the file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/files.h"
#include "common/json.h"
#include "health/health_texts.h"

namespace velmo::health {

inline constexpr std::size_t state_file_max_bytes = 65'536;

// What a read found: no file (its size cannot be asked for), a file refused (too large,
// unreadable, or not a valid record), or the record.
struct StateFileAbsent {};
struct StateFileRefused {};
template <class T>
using StateFileRead = std::variant<StateFileAbsent, StateFileRefused, T>;

// The bytes of the file, or absent / refused by the size and read rules.
std::variant<StateFileAbsent, StateFileRefused, std::string> read_state_bytes(const std::filesystem::path& path);

// Reads the file and its one JSON value with `reader(const Json&) -> std::expected<T, E>`.
template <class T, class Reader>
StateFileRead<T> read_state_file(const std::filesystem::path& path, Reader reader) {
  auto bytes = read_state_bytes(path);
  if (std::holds_alternative<StateFileAbsent>(bytes)) return StateFileAbsent{};
  if (std::holds_alternative<StateFileRefused>(bytes)) return StateFileRefused{};
  const auto value = parse_json_strict(std::get<std::string>(bytes));
  if (!value) return StateFileRefused{};
  auto record = reader(*value);
  if (!record) return StateFileRefused{};
  return std::move(*record);
}

// Writes `record` compact; the old file stays whole until the rename. The three texts above.
std::expected<void, std::string> write_state_file(const std::filesystem::path& path, const Json& record);

}  // namespace velmo::health
