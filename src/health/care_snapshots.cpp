/*
 * Answers the read-only commands by taking what they need from shared state under its lock and
 * building the JSON afterwards. Status, preferences and notices are locked separately, and a lock
 * that gives nothing ends in the matching "unavailable" text. The command functions only pass the
 * context's App on to the answer functions.
 */
#include "health/care_snapshots.h"

#include <optional>
#include <vector>

#include "common/failure.h"
#include "core/main_window.h"
#include "health/health_state.h"
#include "health/notices.h"
#include "health/preferences.h"

namespace velmo::health {
namespace {

// `tray_available` comes in separately because it is asked of the App for each answer and is not
// kept in the status.
Json write_health_status(const HealthStatus& status, bool tray_available) {
  Json json = Json::object();
  json["simulation"] = or_null(status.simulation);
  json["health"] = status.health ? device_health_json(*status.health) : Json(nullptr);
  json["deviceId"] = or_null(status.device_id);
  json["connected"] = status.connected;
  json["lastSentAtMs"] = or_null(status.last_sent_at_ms);
  json["nextRetryAtMs"] = or_null(status.next_retry_at_ms);
  json["error"] = or_null(status.error);
  json["trayAvailable"] = tray_available;
  json["notificationError"] = or_null(status.notification_error);
  json["alerts"] = write_alerts(status.alerts);
  return json;
}

}  // namespace

// Replaces the facility's own error with one fixed text.
std::expected<bool, std::string> autostart_enabled(platform::Autostart& facility) {
  auto enabled = facility.is_enabled();
  if (!enabled) return Failure(autostart_unavailable_text);
  return *enabled;
}

core::CommandAnswer health_snapshot_answer(const core::App& app) {
  std::optional<HealthStatus> copy;
  // The lock lives only as long as this `if`, so it is free again before the JSON is built.
  if (auto status = health_state(app).status.lock()) copy = *status;
  if (!copy) return Failure(health_unavailable_text);
  return write_health_status(*copy, core::tray_available(app));
}

core::CommandAnswer preferences_answer(const core::App& app) {
  std::optional<Preferences> copy;
  if (auto preferences = health_state(app).preferences.lock()) copy = *preferences;
  if (!copy) return Failure(preferences_unavailable_text);
  // Asked after the lock is released: the facility reads the file system.
  auto* facility = app.find<platform::Autostart>();
  if (facility == nullptr) return Failure(autostart_unavailable_text);
  const auto enabled = autostart_enabled(*facility);
  if (!enabled) return Failure(enabled.error());
  // Changes the copy only; the shared preferences keep their stored value.
  copy->autostart = *enabled;
  return preferences_to_json(*copy);
}

core::CommandAnswer notifications_answer(const core::App& app) {
  const auto user_id = current_user_id(app);
  std::vector<Notice> visible;
  {
    auto center = health_state(app).center.lock();
    if (!center) return Failure(notifications_unavailable_text);
    // Filtered under the lock, since it reads the shared entries in place.
    visible = visible_notices(center->entries, user_id);
  }
  // Cut after filtering, so notices hidden from this user take no places: of 53 visible ones the
  // first 50 stay.
  if (visible.size() > notices_answered) visible.resize(notices_answered);
  return write_notice_entries(visible);
}

core::CommandAnswer dudadu_health_snapshot(const core::CommandContext& context) {
  return health_snapshot_answer(context.app);
}

core::CommandAnswer dudadu_preferences(const core::CommandContext& context) { return preferences_answer(context.app); }

core::CommandAnswer dudadu_notifications(const core::CommandContext& context) {
  return notifications_answer(context.app);
}

}  // namespace velmo::health
