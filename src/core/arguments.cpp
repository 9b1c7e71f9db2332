#include "core/arguments.h"

#include <array>
#include <limits>
#include <span>
#include <string>

namespace velmo::core {
namespace {

using Reason = std::unexpected<std::string>;

// An integer JSON value (however it was built) as a sign and magnitude; nullopt for
// anything else, floating-point numbers included.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::int64_t signed_value = 0;
};

std::optional<Integer> integer_of(const Json& value) {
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
  if (!integer) return Reason(invalid_type(value, expected));
  if (integer->negative || integer->magnitude > std::numeric_limits<T>::max()) {
    return Reason(invalid_value(*integer, expected));
  }
  return static_cast<T>(integer->magnitude);
}

std::string invalid_length(std::size_t length, std::string_view record, std::size_t members) {
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) + " with " +
         std::to_string(members) + " elements";
}

// The member `name` of a record object, or nullptr.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

template <class T, class Reader>
std::expected<T, std::string> required_member(const Json& object, std::string_view name, Reader reader) {
  const Json* value = member(object, name);
  if (value == nullptr) return Reason(missing_field(name));
  return reader(*value);
}

// Missing or null: absent.
template <class T, class Reader>
std::expected<std::optional<T>, std::string> optional_member(const Json* value, Reader reader) {
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read = reader(*value);
  if (!read) return Reason(read.error());
  return std::optional<T>(std::move(*read));
}

std::string one_of(std::span<const std::string_view> names) {
  std::string text;
  for (const auto name : names) {
    if (!text.empty()) text += ", ";
    text += "`" + std::string(name) + "`";
  }
  return text;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  return "unknown variant `" + std::string(name) + "`, expected one of " + one_of(variants);
}

std::expected<guidance::GuideKind, std::string> read_guide_kind(const Json& value) {
  const auto variant = [](std::string_view name) -> std::expected<guidance::GuideKind, std::string> {
    for (std::size_t i = 0; i < guidance::guide_kind_names.size(); ++i) {
      if (guidance::guide_kind_names[i] == name) return static_cast<guidance::GuideKind>(i);
    }
    return Reason(unknown_variant(name, guidance::guide_kind_names));
  };
  if (value.is_string()) return variant(value.get_ref<const std::string&>());
  // The externally tagged form of a unit variant: {"HALO": null}.
  if (value.is_object() && value.size() == 1) {
    const auto only = value.begin();
    auto kind = variant(only.key());
    if (!kind) return kind;
    if (!only.value().is_null()) return Reason(invalid_type(only.value(), "unit variant"));
    return kind;
  }
  return Reason(invalid_type(value, "variant identifier"));
}

}  // namespace

std::string argument_refusal(std::string_view command, std::string_view arg, std::string_view reason) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string describe_json_value(const Json& value) {
  if (value.is_string()) return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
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

std::expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return Reason(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_boolean(const Json& value) {
  if (!value.is_boolean()) return Reason(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

std::expected<std::uint8_t, std::string> read_u8(const Json& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}

std::expected<std::int32_t, std::string> read_i32(const Json& value) {
  const auto integer = integer_of(value);
  if (!integer) return Reason(invalid_type(value, "i32"));
  const bool fits = integer->negative ? integer->signed_value >= std::numeric_limits<std::int32_t>::min()
                                      : integer->magnitude <= std::numeric_limits<std::int32_t>::max();
  if (!fits) return Reason(invalid_value(*integer, "i32"));
  return static_cast<std::int32_t>(integer->signed_value);
}

std::expected<double, std::string> read_f64(const Json& value) {
  if (!value.is_number()) return Reason(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_text_list(const Json& value) {
  if (!value.is_array()) return Reason(invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& element : value) {
    auto text = read_text(element);
    if (!text) return Reason(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::expected<web_view::Bounds, std::string> read_bounds(const Json& value) {
  static constexpr std::array<std::string_view, 4> names = {"x", "y", "width", "height"};
  std::array<double, 4> numbers{};
  if (value.is_array()) {
    if (value.size() != names.size()) return Reason(invalid_length(value.size(), "Bounds", names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto number = read_f64(value[i]);
      if (!number) return Reason(number.error());
      numbers[i] = *number;
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto number = required_member<double>(value, names[i], read_f64);
      if (!number) return Reason(number.error());
      numbers[i] = *number;
    }
  } else {
    return Reason(invalid_type(value, "struct Bounds"));
  }
  return web_view::Bounds{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::expected<control::InputEvent, std::string> read_input_event(const Json& value) {
  static constexpr std::array<std::string_view, 5> variants = {"move", "button", "wheel", "press", "text"};
  if (!value.is_object()) return Reason(invalid_type(value, "internally tagged enum InputEvent"));
  const Json* tag = member(value, "type");
  if (tag == nullptr) return Reason(missing_field("type"));
  if (!tag->is_string()) return Reason(invalid_type(*tag, "variant identifier"));
  const std::string& type = tag->get_ref<const std::string&>();

  const auto number = [&](std::string_view name) { return required_member<double>(value, name, read_f64); };
  if (type == "move") {
    auto x = number("x");
    if (!x) return Reason(x.error());
    auto y = number("y");
    if (!y) return Reason(y.error());
    return control::MoveEvent{*x, *y};
  }
  if (type == "button") {
    auto button = required_member<std::uint8_t>(value, "button", read_u8);
    if (!button) return Reason(button.error());
    auto down = required_member<bool>(value, "down", read_boolean);
    if (!down) return Reason(down.error());
    auto x = number("x");
    if (!x) return Reason(x.error());
    auto y = number("y");
    if (!y) return Reason(y.error());
    return control::ButtonEvent{*button, *down, *x, *y};
  }
  if (type == "wheel") {
    auto delta = required_member<std::int32_t>(value, "deltaY", read_i32);
    if (!delta) return Reason(delta.error());
    return control::WheelEvent{*delta};
  }
  if (type == "press") {
    auto key = required_member<std::string>(value, "key", read_text);
    if (!key) return Reason(key.error());
    control::PressEvent press{std::move(*key)};
    // The modifier flags alone may be left out (false).
    const std::array<std::pair<std::string_view, bool*>, 4> flags = {
        {{"ctrl", &press.ctrl}, {"alt", &press.alt}, {"shift", &press.shift}, {"meta", &press.meta}}};
    for (const auto& [name, flag] : flags) {
      const Json* given = member(value, name);
      if (given == nullptr) continue;
      auto on = read_boolean(*given);
      if (!on) return Reason(on.error());
      *flag = *on;
    }
    return press;
  }
  if (type == "text") {
    auto text = required_member<std::string>(value, "text", read_text);
    if (!text) return Reason(text.error());
    return control::TextEvent{std::move(*text)};
  }
  return Reason(unknown_variant(type, variants));
}

std::expected<guidance::GuideItem, std::string> read_guide_item(const Json& value) {
  static constexpr std::array<std::string_view, 8> names = {"id", "kind", "x", "y", "endX", "endY", "text", "step"};
  // Both forms end up as eight slots in member order; a missing slot is nullptr.
  std::array<const Json*, 8> slots{};
  if (value.is_array()) {
    if (value.size() != names.size()) return Reason(invalid_length(value.size(), "GuideItem", names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = member(value, names[i]);
  } else {
    return Reason(invalid_type(value, "struct GuideItem"));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (slots[i] == nullptr) return Reason(missing_field(names[i]));
  }

  guidance::GuideItem item;
  auto id = read_text(*slots[0]);
  if (!id) return Reason(id.error());
  item.id = std::move(*id);
  auto kind = read_guide_kind(*slots[1]);
  if (!kind) return Reason(kind.error());
  item.kind = *kind;
  auto x = read_f64(*slots[2]);
  if (!x) return Reason(x.error());
  item.x = *x;
  auto y = read_f64(*slots[3]);
  if (!y) return Reason(y.error());
  item.y = *y;
  auto end_x = optional_member<double>(slots[4], read_f64);
  if (!end_x) return Reason(end_x.error());
  item.end_x = *end_x;
  auto end_y = optional_member<double>(slots[5], read_f64);
  if (!end_y) return Reason(end_y.error());
  item.end_y = *end_y;
  auto text = optional_member<std::string>(slots[6], read_text);
  if (!text) return Reason(text.error());
  item.text = std::move(*text);
  auto step = optional_member<std::uint8_t>(slots[7], read_u8);
  if (!step) return Reason(step.error());
  item.step = *step;
  return item;
}

std::expected<std::vector<guidance::GuideItem>, std::string> read_guide_items(const Json& value) {
  if (!value.is_array()) return Reason(invalid_type(value, "a sequence"));
  std::vector<guidance::GuideItem> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_guide_item(element);
    if (!item) return Reason(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// ---- Arguments -------------------------------------------------------------------------

namespace {
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}
}  // namespace

Arguments::Arguments(std::string_view command, const Json& args)
    : command_(command), args_(args.is_object() ? args : empty_object()) {}

const Json* Arguments::find(std::string_view key) const { return member(args_, key); }

template <class T, class Reader>
std::expected<T, std::string> Arguments::required(std::string_view key, Reader reader) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return Reason(argument_refusal(command_, key, "command " + command_ + " missing required key " + std::string(key)));
  }
  auto read = reader(*value);
  if (!read) return Reason(argument_refusal(command_, key, read.error()));
  return std::move(*read);
}

template <class T, class Reader>
std::expected<std::optional<T>, std::string> Arguments::optional(std::string_view key, Reader reader) const {
  auto read = optional_member<T>(find(key), reader);
  if (!read) return Reason(argument_refusal(command_, key, read.error()));
  return std::move(*read);
}

std::expected<std::string, std::string> Arguments::text(std::string_view key) const {
  return required<std::string>(key, read_text);
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}

std::expected<bool, std::string> Arguments::boolean(std::string_view key) const {
  return required<bool>(key, read_boolean);
}

std::expected<std::uint32_t, std::string> Arguments::u32(std::string_view key) const {
  return required<std::uint32_t>(key, read_u32);
}

std::expected<std::optional<std::uint32_t>, std::string> Arguments::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(key, read_u32);
}

std::expected<Json, std::string> Arguments::json(std::string_view key) const {
  return required<Json>(key, [](const Json& value) -> std::expected<Json, std::string> { return value; });
}

std::expected<std::optional<Json>, std::string> Arguments::optional_json(std::string_view key) const {
  return optional<Json>(key, [](const Json& value) -> std::expected<Json, std::string> { return value; });
}

std::expected<std::vector<std::string>, std::string> Arguments::text_list(std::string_view key) const {
  return required<std::vector<std::string>>(key, read_text_list);
}

std::expected<web_view::Bounds, std::string> Arguments::bounds(std::string_view key) const {
  return required<web_view::Bounds>(key, read_bounds);
}

std::expected<health::Preferences, std::string> Arguments::preferences(std::string_view key) const {
  return required<health::Preferences>(key, health::read_preferences);
}

std::expected<control::InputEvent, std::string> Arguments::input_event(std::string_view key) const {
  return required<control::InputEvent>(key, read_input_event);
}

std::expected<std::vector<guidance::GuideItem>, std::string> Arguments::guide_items(std::string_view key) const {
  return required<std::vector<guidance::GuideItem>>(key, read_guide_items);
}

}  // namespace velmo::core
