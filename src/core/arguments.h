// Reading a command's arguments from its JSON object. A missing or mistyped argument is
// refused in the command framework's own wording:
//   "invalid args `<arg>` for command `<command>`: <reason>"
// where the reason is "command <command> missing required key <arg>" for a missing
// required argument, or a type reason such as
//   invalid type: string "true", expected a boolean
//   invalid value: integer `-1`, expected u32
// An optional argument that is missing or null is absent. Keys no reader asks for are
// ignored.
//
// The program's own command line has one reader here too: the automation switch.
//
// The readers of the records a command may take (bounds, preferences, input events, guide
// items) live next to those records, in their modules, and are built on the helpers here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/core_texts.h"

namespace velmo::core {

// The framework's refusal for argument `arg` of `command`.
std::string argument_refusal(std::string_view command, std::string_view arg, std::string_view reason);

// How a type reason names a JSON value: string "x", integer `1`, floating point `1.5`,
// boolean `true`, null, sequence, map.
std::string describe_json_value(const Json& value);
// "invalid type: <value>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);
// "missing field `<name>`".
std::string missing_field(std::string_view name);
// "invalid length <length>, expected struct <record> with <members> elements".
std::string invalid_length(std::size_t length, std::string_view record, std::size_t members);
// "unknown variant `<name>`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// Value readers, usable for members of records too. The error is a reason.
std::expected<std::string, std::string> read_text(const Json& value);
std::expected<bool, std::string> read_boolean(const Json& value);
// Whole JSON numbers 0..4,294,967,295 only: a number written with a fraction or an
// exponent (1.5, but also 1.0 and 1e3) is refused, as it is not an integer literal.
std::expected<std::uint32_t, std::string> read_u32(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::uint8_t, std::string> read_u8(const Json& value);
std::expected<std::int32_t, std::string> read_i32(const Json& value);
// Any JSON number, integer or not.
std::expected<double, std::string> read_f64(const Json& value);
std::expected<std::vector<std::string>, std::string> read_text_list(const Json& value);

// A JSON array whose every element `reader` reads; the first refusal is the answer.
template <class T, class Reader>
std::expected<std::vector<T>, std::string> read_list(const Json& value, Reader reader) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto read = reader(element);
    if (!read) return std::unexpected(read.error());
    list.push_back(std::move(*read));
  }
  return list;
}

// Members of a record object.
// The member `name` of `object`, or nullptr.
const Json* find_member(const Json& object, std::string_view name);

// A required member read with `reader`; "missing field" when it is not there.
template <class T, class Reader>
std::expected<T, std::string> read_required_member(const Json& object, std::string_view name, Reader reader) {
  const Json* value = find_member(object, name);
  if (value == nullptr) return std::unexpected(missing_field(name));
  return reader(*value);
}

// An optional member (`value` may be nullptr): missing or null is absent.
template <class T, class Reader>
std::expected<std::optional<T>, std::string> read_optional_member(const Json* value, Reader reader) {
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read = reader(*value);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}

class Arguments {
 public:
  // `args` is the call's argument object; anything else counts as an empty object.
  Arguments(std::string_view command, const Json& args);

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  // A required JSON value: null is a value, only a missing key is refused.
  std::expected<Json, std::string> json(std::string_view key) const;
  // Missing or null: absent.
  std::expected<std::optional<Json>, std::string> optional_json(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;

  // A required argument read with a record's reader (`reader(value)` answers the record
  // or a reason), e.g. `record<web_view::Bounds>("bounds", web_view::read_bounds)`.
  template <class T, class Reader>
  std::expected<T, std::string> record(std::string_view key, Reader reader) const {
    const Json* value = find_member(args_, key);
    if (value == nullptr) return std::unexpected(missing_argument(key));
    auto read = reader(*value);
    if (!read) return std::unexpected(argument_refusal(command_, key, read.error()));
    return std::move(*read);
  }

 private:
  std::string missing_argument(std::string_view key) const;
  template <class T, class Reader>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, Reader reader) const;

  std::string command_;
  const Json& args_;
};

// ---- The program's command line ----------------------------------------------------

// "--automation": a WebDriver session may drive the main window in the program's own
// engine. Only a build made for the tests honours it.
inline constexpr std::string_view kAutomationSwitch = "--automation";

enum class AutomationSwitch {
  Absent,   // not asked for
  On,       // asked for, and this build allows it
  Refused,  // asked for in a build that does not allow it: ignored, with automation_unavailable_text
};

// Reads `arguments` (the command line, the program's name first, which is never read as
// a switch): "--automation" counts only as a whole argument.
AutomationSwitch read_automation_switch(const std::vector<std::string>& arguments, bool build_allows_automation);

}  // namespace velmo::core
