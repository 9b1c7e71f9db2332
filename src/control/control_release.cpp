/*
 * Ends control in three strengths: a normal release that keeps the binding, a time-limited one for
 * the watchdog, and a full reset that also clears the guidance. Each goes through
 * release_pressed_buttons, which needs the monitor and devices still in the record.
 */
#include "control/control_release.h"

#include <array>
#include <utility>

#include "control/control_banner.h"
#include "core/handoffs.h"
#include "platform/web_view.h"

namespace velmo::control {

std::optional<std::string> post_mouse_event(const ControlDevices& devices, platform::MouseEventType type,
                                            platform::MouseButton button, platform::DisplayPoint at) {
  if (!devices.injector().post_mouse(type, button, at)) return std::string(blocked_word);
  return std::nullopt;
}

void release_pressed_buttons(RemoteControl& record) {
  using platform::MouseButton;
  using platform::MouseEventType;
  // Copies the flags before they are cleared on the next statement; the loop works from this copy.
  const std::array<std::pair<bool, std::pair<MouseEventType, MouseButton>>, 3> held = {{
      {record.pressed_left, {MouseEventType::LeftUp, MouseButton::Left}},
      {record.pressed_middle, {MouseEventType::OtherUp, MouseButton::Center}},
      {record.pressed_right, {MouseEventType::RightUp, MouseButton::Right}},
  }};
  // Cleared before the early return, so no button stays marked as held even when no mouse-up can
  // be posted.
  record.pressed_left = record.pressed_middle = record.pressed_right = false;
  if (!record.shared_monitor || !record.devices) return;
  const ControlDevices& devices = *record.devices;
  for (const auto& [pressed, event] : held) {
    if (!pressed) continue;
    const auto at = devices.injector().pointer_location().value_or(platform::DisplayPoint{});
    (void)post_mouse_event(devices, event.first, event.second, at);  // a refused mouse-up is let be
    // Moves the injected-input mark past this mouse-up, so that the program's own event can be
    // told from the user's.
    record.last_injected_ms = devices.settle_posts();
  }
}

void release_control(const core::App& app) {
  // The lock ends with this block, before the banner is hidden.
  if (auto record = control_state(app).lock()) {
    release_pressed_buttons(*record);
    record->control = false;
    record->paused_until.reset();
  }
  hide_control_banner(app);
}

void release_remote_control_within(const core::App& app, std::chrono::milliseconds limit) {
  auto* state = app.find<ControlState>();
  if (state == nullptr) return;
  // A bounded wait, since the lock's holder may itself be stuck when the watchdog calls.
  auto record = state->try_lock_for(limit);
  if (!record) return;
  release_pressed_buttons(*record);
  record->control = false;
}

void reset_control_state(const core::App& app) {
  // Must come before the record is replaced: wiping it first would lose the devices and flags
  // needed to let go of held buttons.
  release_control(app);
  if (auto record = control_state(app).lock()) *record = RemoteControl{};
  core::handoffs(app).clear_guidance(app);
}

}  // namespace velmo::control
