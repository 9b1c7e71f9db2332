/*
 * Turns one JSON object into a typed input event, choosing the shape by its "type" member and
 * returning the first problem found as text. It checks only presence and type; whether a position,
 * button or key makes sense is left to the user of the event. Members that the chosen shape does
 * not name are ignored.
 */
#include "control/input_event.h"

#include <array>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "core/arguments.h"
#include <utility>

namespace velmo::control {

std::expected<InputEvent, std::string> read_input_event(const Json& value) {
  // Used only for the unknown-variant error at the end; a new branch below needs its name added
  // here too.
  static constexpr std::array<std::string_view, 5> variants = {"move", "button", "wheel", "press", "text"};
  if (!value.is_object()) return Failure(core::invalid_type(value, "internally tagged enum InputEvent"));
  const Json* tag = core::find_member(value, "type");
  if (tag == nullptr) return Failure(core::missing_field("type"));
  if (!tag->is_string()) return Failure(core::invalid_type(*tag, "variant identifier"));
  const std::string& type = tag->get_ref<const std::string&>();

  const auto number = [&](std::string_view name) {
    return core::read_required_member<double>(value, name, core::read_f64);
  };
  // Members are read one at a time, so with both x and y missing the error names x.
  if (type == "move") {
    auto x = number("x");
    if (!x) return Failure(x.error());
    auto y = number("y");
    if (!y) return Failure(y.error());
    return MoveEvent{*x, *y};
  }
  if (type == "button") {
    // Read as an 8-bit number; which numbers stand for a real button is not decided here.
    auto button = core::read_required_member<std::uint8_t>(value, "button", core::read_u8);
    if (!button) return Failure(button.error());
    auto down = core::read_required_member<bool>(value, "down", core::read_boolean);
    if (!down) return Failure(down.error());
    auto x = number("x");
    if (!x) return Failure(x.error());
    auto y = number("y");
    if (!y) return Failure(y.error());
    return ButtonEvent{*button, *down, *x, *y};
  }
  if (type == "wheel") {
    auto delta = core::read_required_member<std::int32_t>(value, "deltaY", core::read_i32);
    if (!delta) return Failure(delta.error());
    return WheelEvent{*delta};
  }
  if (type == "press") {
    auto key = core::read_required_member<std::string>(value, "key", core::read_text);
    if (!key) return Failure(key.error());
    PressEvent press{std::move(*key)};
    // The modifier flags alone may be left out (false).
    const std::array<std::pair<std::string_view, bool*>, 4> flags = {
        {{"ctrl", &press.ctrl}, {"alt", &press.alt}, {"shift", &press.shift}, {"meta", &press.meta}}};
    // Each pointer leads into `press`, so the loop fills the event in place. For example, key "a"
    // with only ctrl true gives ctrl set and the other three false.
    for (const auto& [name, flag] : flags) {
      const Json* given = core::find_member(value, name);
      // Only an absent flag is skipped; one that is present but not readable as a boolean fails
      // the whole event.
      if (given == nullptr) continue;
      auto on = core::read_boolean(*given);
      if (!on) return Failure(on.error());
      *flag = *on;
    }
    return press;
  }
  if (type == "text") {
    auto text = core::read_required_member<std::string>(value, "text", core::read_text);
    if (!text) return Failure(text.error());
    return TextEvent{std::move(*text)};
  }
  // Reached when the tag is a string that matches no branch; the comparison is exact, so "Move"
  // ends here.
  return Failure(core::unknown_variant(type, variants));
}

}  // namespace velmo::control
