// Letting go of remote control: the buttons the technician holds, control itself, and the
// whole control record when an assistance ends or capture stops.
#pragma once

#include <chrono>

#include <optional>
#include <string>
#include <string_view>

#include "control/control_state.h"
#include "core/app.h"
#include "platform/input_injector.h"

namespace velmo::control {

inline constexpr std::string_view blocked_word = "BLOCKED";

// The one maker of mouse events: posts `type` with `button` at `at` (global display
// points). "BLOCKED" when the event could not be made or posted.
std::optional<std::string> post_mouse_event(const ControlDevices& devices, platform::MouseEventType type,
                                            platform::MouseButton button, platform::DisplayPoint at);

// Clears the three pressed-button flags of `record`, which the caller holds under the
// ControlState lock, and, while a monitor is bound, posts a mouse-up at the pointer's
// current position for each button that was held, in the order left, middle, right.
void release_pressed_buttons(RemoteControl& record);

// Control off: held buttons let go, control and the pause off (the binding stays); then
// the banner is hidden, also when the lock is poisoned.
void release_control(const core::App& app);

// The hand-off of the main-loop watchdog before a restart: held buttons let go and control
// off, unless the lock is poisoned or stays taken past `limit` (the restart goes on).
void release_remote_control_within(const core::App& app, std::chrono::milliseconds limit);

// Everything off and the binding removed, then the guidance cleared (also when the lock
// is poisoned).
void reset_control_state(const core::App& app);

}  // namespace velmo::control
