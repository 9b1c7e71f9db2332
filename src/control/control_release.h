// Letting go of remote control: the buttons the technician holds, and the whole control
// record when an assistance ends or capture stops.
#pragma once

#include "control/control_state.h"
#include "core/app.h"

namespace velmo::control {

// Clears the three pressed-button flags of `record`, which the caller holds under the
// ControlState lock. This build injects no input yet, so no mouse-up is posted.
void release_pressed_buttons(RemoteControl& record);

// Lets go of the held buttons and puts the record back to its start (control off, no
// share). A poisoned lock is skipped.
void reset_control_state(const core::App& app);

}  // namespace velmo::control
