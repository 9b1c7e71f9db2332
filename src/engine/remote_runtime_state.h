// What the agent last learned from the provider's server about the current assistance:
// one lock over the runtime record, written by the runtime loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"
#include "core/app.h"
#include "guidance/guide_frame.h"

namespace velmo::engine {

// The remote session as the heartbeat answer describes it; times stay text as the server
// writes them.
struct AgentRemoteSession {
  std::string id;
  std::string status;  // "WAITING_CONSENT", "AUTHORIZED", "ACTIVE" or an end word
  std::string access_type;
  std::string expires_at;
  std::optional<std::string> consented_at;
  std::optional<std::string> started_at;
  std::optional<std::string> request_id;
  std::optional<std::string> intervention_id;
  std::string technician_name;
  std::optional<std::string> guidance_grant_id;
  std::optional<std::uint64_t> guidance_consented_at_ms;
  std::optional<guidance::GuideFrame> guidance_frame;
  std::optional<std::vector<Json>> capabilities;  // each kept as the JSON value it was
};

struct RuntimeRecord {
  bool server_connected = false;
  std::optional<std::string> last_heartbeat_at;  // Unix ms as decimal text
  bool transport_enabled = false;
  std::optional<AgentRemoteSession> session;
  std::optional<std::string> last_error;
  // An update is being put in place (set under this lock when no assistance ran): no
  // session is started or taken in until it has ended. The installation does not hold the
  // lock meanwhile, so the page's readers never wait for an unpack.
  bool update_installing = false;
};

class RemoteRuntimeState : public Guarded<RuntimeRecord> {};

inline RemoteRuntimeState& remote_runtime_state(const core::App& app) { return app.get<RemoteRuntimeState>(); }

// The statuses during which an assistance counts as in progress.
inline bool is_assistance_status(std::string_view status) {
  return status == "WAITING_CONSENT" || status == "AUTHORIZED" || status == "ACTIVE";
}

// Takes the runtime lock for the moment of the test; a poisoned lock counts as an
// assistance in progress (the cautious answer).
inline bool assistance_in_progress(const core::App& app) {
  auto record = remote_runtime_state(app).lock();
  if (!record) return true;
  return record->session && is_assistance_status(record->session->status);
}

// Takes the runtime lock for the moment of the test; a poisoned lock counts as no
// installation (the loop's other reads of that lock refuse on their own).
inline bool update_installing(const core::App& app) {
  auto record = remote_runtime_state(app).lock();
  return record && record->update_installing;
}

}  // namespace velmo::engine
