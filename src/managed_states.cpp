/*
 * Creates the program's shared states and places each in the App under its own type, which is how
 * other code finds it again. The start-up code passes place_managed_states to prepare_app, and the
 * modules are registered only after that call. managed_state_types repeats the same list as type
 * identities, so the two functions must be changed together.
 */
#include "managed_states.h"

#include <memory>

#include "auth/auth_state.h"
#include "backup/backup_values.h"
#include "control/control_state.h"
#include "core/diagnostics.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "engine/screen_capture_state.h"
#include "guidance/guidance_state.h"
#include "health/health_state.h"
#include "pilot/pilot_state.h"
#include "updates/update_state.h"
#include "web_view/web_view_state.h"

namespace velmo {

// Each state is held by a shared_ptr handed to the App, and nothing here keeps a second reference.
void place_managed_states(core::App& app) {
  // Every state starts at its type's initial value; the order is the placement order.
  app.provide(std::make_shared<updates::State>());
  app.provide(std::make_shared<health::HealthState>());
  app.provide(std::make_shared<core::Diagnostics>());
  app.provide(std::make_shared<pilot::PilotState>());
  app.provide(std::make_shared<auth::AuthState>());
  app.provide(std::make_shared<guidance::GuidanceState>());
  app.provide(std::make_shared<control::ControlState>());
  app.provide(std::make_shared<web_view::WebViewState>());
  app.provide(std::make_shared<engine::CapturePolicy>());
  app.provide(std::make_shared<engine::RemoteRuntimeState>());
  app.provide(std::make_shared<engine::ScreenCaptureState>());
  app.provide(std::make_shared<backup::BackupState>());
}

// The compiler checks the length but not the content: type_index has no default value, so fewer
// than 12 entries do not compile, and neither do more. A wrong type or a different order would go
// unnoticed here.
std::array<std::type_index, 12> managed_state_types() {
  return {
      std::type_index(typeid(updates::State)),
      std::type_index(typeid(health::HealthState)),
      std::type_index(typeid(core::Diagnostics)),
      std::type_index(typeid(pilot::PilotState)),
      std::type_index(typeid(auth::AuthState)),
      std::type_index(typeid(guidance::GuidanceState)),
      std::type_index(typeid(control::ControlState)),
      std::type_index(typeid(web_view::WebViewState)),
      std::type_index(typeid(engine::CapturePolicy)),
      std::type_index(typeid(engine::RemoteRuntimeState)),
      std::type_index(typeid(engine::ScreenCaptureState)),
      std::type_index(typeid(backup::BackupState)),
  };
}

}  // namespace velmo
