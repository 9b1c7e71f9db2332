// One mouse or keyboard event of the technician, as the page hands it over.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/json.h"

namespace velmo::control {

struct MoveEvent {
  double x = 0;  // fractions of the shared monitor, 0..1
  double y = 0;
  bool operator==(const MoveEvent&) const = default;
};
struct ButtonEvent {
  std::uint8_t button = 0;  // 0 left, 1 middle, 2 right
  bool down = false;
  double x = 0;
  double y = 0;
  bool operator==(const ButtonEvent&) const = default;
};
struct WheelEvent {
  std::int32_t delta_y = 0;
  bool operator==(const WheelEvent&) const = default;
};
struct PressEvent {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  bool operator==(const PressEvent&) const = default;
};
struct TextEvent {
  std::string text;
  bool operator==(const TextEvent&) const = default;
};

using InputEvent = std::variant<MoveEvent, ButtonEvent, WheelEvent, PressEvent, TextEvent>;

// The event from its JSON form, tagged by "type" ("move", "button", "wheel", "press",
// "text"); the error is a reason for the framework's refusal (core/arguments.h).
std::expected<InputEvent, std::string> read_input_event(const Json& value);

}  // namespace velmo::control
