// How long the user has not touched the keyboard or the mouse of this computer.
#pragma once

#include <optional>

namespace velmo::platform {

class InputIdle {
 public:
  virtual ~InputIdle() = default;
  // Seconds since the last local input; none when the system cannot tell. Any thread; a
  // short round trip to the display server, never a wait on the user.
  virtual std::optional<double> seconds_since_input() = 0;
};

}  // namespace velmo::platform
