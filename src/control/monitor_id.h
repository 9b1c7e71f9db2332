// The identifier of a monitor that guide frames and the control binding name: "display-"
// and the SHA-256 of its name, position, size and scale, so it changes with any of them.
#pragma once

#include <string>

#include "platform/web_view.h"

namespace velmo::control {

// The hashed text: name (None, or Some("…") with the name escaped), x, y, width, height
// and scale factor (shortest form), joined by ":".
std::string monitor_key_text(const platform::Monitor& monitor);
std::string monitor_id(const platform::Monitor& monitor);

}  // namespace velmo::control
