// The twelve managed states, created with their initial values and placed in the App in
// a fixed order before any task or thread exists.
#pragma once

#include <array>
#include <typeindex>

#include "core/app.h"

namespace velmo {

// The update state, HealthState, Diagnostics, PilotState, AuthState, GuidanceState,
// ControlState, WebViewState, CapturePolicy, RemoteRuntimeState, ScreenCaptureState,
// BackupState.
void place_managed_states(core::App& app);

// Their types in placement order.
std::array<std::type_index, 12> managed_state_types();

}  // namespace velmo
