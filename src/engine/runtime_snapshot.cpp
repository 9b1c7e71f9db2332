/*
 * Copies the agent's runtime record, the pause flag and the locally stopped session into one plain
 * value, then turns that value into the page's JSON. The locks are taken in turn, so the parts can
 * come from slightly different moments. A lock that cannot be had ends the copy with a text, which
 * becomes the command's error.
 */
#include "engine/runtime_snapshot.h"

#include "common/failure.h"
#include "engine/agent_records.h"
#include "engine/capture_policy.h"
#include "engine/engine_texts.h"

namespace velmo::engine {

bool is_agent_role(const core::App& app) {
  auto role = capture_policy_state(app).role.lock();
  return role && *role == "agent";
}

std::expected<RuntimeSnapshot, std::string> remote_runtime_snapshot(const core::App& app) {
  RuntimeSnapshot snapshot;
  {
    // The inner scope frees this lock before the next one is taken.
    auto record = remote_runtime_state(app).lock();
    if (!record) return Failure(remote_state_unavailable_text);
    snapshot.record = *record;
  }
  auto& policy = capture_policy_state(app);
  {
    auto paused = policy.capture_paused.lock();
    if (!paused) return Failure(state_unavailable_text);
    snapshot.capture_paused = *paused;
  }
  auto stopped = policy.stopped_session_id.lock();
  if (!stopped) return Failure(state_unavailable_text);
  // Both ids must be present and equal: stopped "a" with session "b", or with no session, gives
  // false.
  snapshot.locally_stopped =
      stopped->has_value() && snapshot.record.session && **stopped == snapshot.record.session->id;
  return snapshot;
}

Json runtime_snapshot_json(const RuntimeSnapshot& snapshot) {
  const RuntimeRecord& record = snapshot.record;
  Json written = Json::object();
  written["serverConnected"] = record.server_connected;
  written["lastHeartbeatAt"] = or_null(record.last_heartbeat_at);
  written["transportEnabled"] = record.transport_enabled;
  written["session"] = record.session ? agent_remote_session_json(*record.session) : Json(nullptr);
  written["lastError"] = or_null(record.last_error);
  written["capturePaused"] = snapshot.capture_paused;
  written["locallyStopped"] = snapshot.locally_stopped;
  return written;
}

core::CommandAnswer write_runtime_snapshot(const std::expected<RuntimeSnapshot, std::string>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return runtime_snapshot_json(*snapshot);
}

}  // namespace velmo::engine
