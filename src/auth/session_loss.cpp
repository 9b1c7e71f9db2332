/*
 * Two separate teardown steps for a session that has ended. One stops capture, then clears the
 * remote runtime record under its lock. The other filters the notification centre in memory and
 * saves it while that lock is still held.
 */
#include "auth/session_loss.h"

#include <algorithm>
#include <iterator>

#include "engine/local_stop.h"
#include "engine/remote_runtime_state.h"
#include "health/health_state.h"
#include "health/notification_center.h"

namespace velmo::auth {

void reset_remote_states(const core::App& app) {
  engine::stop_screen_capture(app);
  if (auto record = engine::remote_runtime_state(app).lock()) {
    record->session.reset();
    record->server_connected = false;
    record->transport_enabled = false;
  }
}

void purge_owned_notifications(const core::App& app) {
  auto* state = app.find<health::HealthState>();
  if (state == nullptr) return;
  auto center = state->center.lock();
  if (!center) return;
  // A notice without a backend_id stays, whatever its content.
  std::erase_if(center->entries, [](const health::Notice& notice) { return notice.backend_id.has_value(); });
  std::erase_if(center->cooldowns, [](const auto& entry) { return entry.first.starts_with("backend:"); });
  (void)health::save_notification_center(app, *center);
}

}  // namespace velmo::auth
