// Reading a command's arguments from its JSON object. A missing or mistyped argument is
// refused in the command framework's own wording:
//   "invalid args `<arg>` for command `<command>`: <reason>"
// where the reason is "command <command> missing required key <arg>" for a missing
// required argument, or a type reason such as
//   invalid type: string "true", expected a boolean
//   invalid value: integer `-1`, expected u32
// An optional argument that is missing or null is absent. Keys no reader asks for are
// ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "control/input_event.h"
#include "guidance/guide_frame.h"
#include "health/preferences.h"
#include "web_view/bounds.h"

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
std::expected<web_view::Bounds, std::string> read_bounds(const Json& value);
std::expected<control::InputEvent, std::string> read_input_event(const Json& value);
std::expected<guidance::GuideItem, std::string> read_guide_item(const Json& value);
std::expected<std::vector<guidance::GuideItem>, std::string> read_guide_items(const Json& value);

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
  std::expected<web_view::Bounds, std::string> bounds(std::string_view key) const;
  std::expected<health::Preferences, std::string> preferences(std::string_view key) const;
  std::expected<control::InputEvent, std::string> input_event(std::string_view key) const;
  std::expected<std::vector<guidance::GuideItem>, std::string> guide_items(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  template <class T, class Reader>
  std::expected<T, std::string> required(std::string_view key, Reader reader) const;
  template <class T, class Reader>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, Reader reader) const;

  std::string command_;
  const Json& args_;
};

}  // namespace velmo::core
