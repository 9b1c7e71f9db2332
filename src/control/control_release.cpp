#include "control/control_release.h"

namespace velmo::control {

void release_pressed_buttons(RemoteControl& record) {
  record.pressed_left = false;
  record.pressed_middle = false;
  record.pressed_right = false;
}

void reset_control_state(const core::App& app) {
  auto record = control_state(app).lock();
  if (!record) return;
  release_pressed_buttons(*record);
  *record = RemoteControl{};
}

}  // namespace velmo::control
