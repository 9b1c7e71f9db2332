/*
 * Turns JSON values into C++ values, or into a refusal sentence when a value does not fit. The
 * free read functions judge one value and give a bare reason; Arguments finds a value by key and
 * wraps that reason with the command and argument names. The integer readers share integer_of, so
 * sign and range are judged alike however the number was stored. The command-line switch at the
 * end is independent of the rest.
 */
#include "core/arguments.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>

#include "common/failure.h"
#include "common/text.h"

namespace velmo::core {
namespace {

// An integer JSON value (however it was built) as a sign and magnitude; nullopt for
// anything else, floating-point numbers included.
struct Integer {
  bool negative = false;
  // Stays 0 for a negative number, so test the sign before using it.
  std::uint64_t magnitude = 0;
  // Exact for negatives and for magnitudes up to the int64 maximum; a larger unsigned value does
  // not fit here and must be read from the magnitude.
  std::int64_t signed_value = 0;
};

std::optional<Integer> integer_of(const Json& value) {
  // The unsigned test comes first because is_number_integer also holds for unsigned numbers, and
  // reading a very large one as int64 would lose its value.
  if (value.is_number_unsigned()) {
    const auto magnitude = value.get<std::uint64_t>();
    return Integer{false, magnitude, static_cast<std::int64_t>(magnitude)};
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return Integer{false, static_cast<std::uint64_t>(number), number};
    return Integer{true, 0, number};
  }
  return std::nullopt;
}

std::string integer_text(const Integer& integer) {
  return integer.negative ? std::to_string(integer.signed_value) : std::to_string(integer.magnitude);
}

std::string invalid_value(const Integer& integer, std::string_view expected) {
  return "invalid value: integer `" + integer_text(integer) + "`, expected " + std::string(expected);
}

template <class T>
std::expected<T, std::string> read_unsigned(const Json& value, std::string_view expected) {
  const auto integer = integer_of(value);
  if (!integer) return Failure(invalid_type(value, expected));
  // The range is tested on the 64-bit magnitude before the cast, so nothing is truncated: for
  // uint8_t, 255 passes and 256 gives "invalid value: integer `256`, expected u8".
  if (integer->negative || integer->magnitude > std::numeric_limits<T>::max()) {
    return Failure(invalid_value(*integer, expected));
  }
  return static_cast<T>(integer->magnitude);
}

}  // namespace

std::string argument_refusal(std::string_view command, std::string_view arg, std::string_view reason) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string describe_json_value(const Json& value) {
  if (value.is_string()) return "string " + quoted_prefix(value.get_ref<const std::string&>());
  if (const auto integer = integer_of(value)) return "integer `" + integer_text(*integer) + "`";
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_boolean()) return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  if (value.is_null()) return "null";
  if (value.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_length(std::size_t length, std::string_view record, std::size_t members) {
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) + " with " +
         std::to_string(members) + " elements";
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string expected;
  for (const auto variant : variants) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(variant) + "`";
  }
  // Long names are shortened in the message; a shown text with fewer bytes than the name means it
  // was cut, and the ellipsis marks that.
  const std::string shown = velmo::first_characters(name, kQuotedCharacters);
  return "unknown variant `" + shown + (shown.size() < name.size() ? "…" : "") + "`, expected one of " + expected;
}

const Json* find_member(const Json& object, std::string_view name) {
  // A lookup in a non-object ends as a missing member, not as a type error. A member holding null
  // is still found, which lets callers tell null from missing. The pointer leads into `object` and
  // is valid only as long as that member is.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return Failure(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_boolean(const Json& value) {
  if (!value.is_boolean()) return Failure(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

std::expected<std::uint8_t, std::string> read_u8(const Json& value) { return read_unsigned<std::uint8_t>(value, "u8"); }

std::expected<std::int32_t, std::string> read_i32(const Json& value) {
  const auto integer = integer_of(value);
  if (!integer) return Failure(invalid_type(value, "i32"));
  // Each sign has its own bound, since magnitude is not set for negatives: -2147483648 and
  // 2147483647 pass, 2147483648 is refused.
  const bool fits = integer->negative ? integer->signed_value >= std::numeric_limits<std::int32_t>::min()
                                      : integer->magnitude <= std::numeric_limits<std::int32_t>::max();
  if (!fits) return Failure(invalid_value(*integer, "i32"));
  return static_cast<std::int32_t>(integer->signed_value);
}

std::expected<double, std::string> read_f64(const Json& value) {
  if (!value.is_number()) return Failure(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_text_list(const Json& value) {
  // One bad element refuses the whole list: ["a", 1] ends with "invalid type: integer `1`,
  // expected a string".
  return read_list<std::string>(value, read_text);
}

// ---- Arguments -------------------------------------------------------------------------

namespace {
// The constructor below keeps a reference to this object, so it has to be static; a local would be
// gone before the first read.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}
}  // namespace

// The command name is copied but the arguments are not: args_ refers to the caller's object, which
// must outlive this reader.
Arguments::Arguments(std::string_view command, const Json& args)
    : command_(command), args_(args.is_object() ? args : empty_object()) {}

std::string Arguments::missing_argument(std::string_view key) const {
  return argument_refusal(command_, key, "command " + command_ + " missing required key " + std::string(key));
}

// Counterpart of record for arguments that may be left out: a missing key and a JSON null both
// give an empty optional, while a present value of the wrong type is still refused.
template <class T, class Reader>
std::expected<std::optional<T>, std::string> Arguments::optional(std::string_view key, Reader reader) const {
  auto read = read_optional_member<T>(find_member(args_, key), reader);
  if (!read) return Failure(argument_refusal(command_, key, read.error()));
  return std::move(*read);
}

std::expected<std::string, std::string> Arguments::text(std::string_view key) const {
  return record<std::string>(key, read_text);
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}

std::expected<bool, std::string> Arguments::boolean(std::string_view key) const {
  return record<bool>(key, read_boolean);
}

std::expected<std::uint32_t, std::string> Arguments::u32(std::string_view key) const {
  return record<std::uint32_t>(key, read_u32);
}

std::expected<std::optional<std::uint32_t>, std::string> Arguments::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(key, read_u32);
}

std::expected<Json, std::string> Arguments::json(std::string_view key) const {
  return record<Json>(key, [](const Json& value) -> std::expected<Json, std::string> { return value; });
}

std::expected<std::optional<Json>, std::string> Arguments::optional_json(std::string_view key) const {
  // Null does not reach this reader, because read_optional_member answers absent first.
  return optional<Json>(key, [](const Json& value) -> std::expected<Json, std::string> { return value; });
}

std::expected<std::vector<std::string>, std::string> Arguments::text_list(std::string_view key) const {
  return record<std::vector<std::string>>(key, read_text_list);
}

// ---- The program's command line ----------------------------------------------------

AutomationSwitch read_automation_switch(const std::vector<std::string>& arguments, bool build_allows_automation) {
  // The size test must come first, as begin() + 1 is not valid on an empty vector. The search
  // skips the program's name, so {"--automation"} alone is Absent, and so is {"app",
  // "--automation=1"}.
  if (arguments.size() < 2 ||
      std::ranges::find(arguments.begin() + 1, arguments.end(), kAutomationSwitch) == arguments.end()) {
    return AutomationSwitch::Absent;
  }
  return build_allows_automation ? AutomationSwitch::On : AutomationSwitch::Refused;
}

}  // namespace velmo::core
