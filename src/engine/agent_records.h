// The records of the agent protocol: the two signed request bodies, the two answers and
// the remote session record the heartbeat answer carries (also the `session` of the runtime
// snapshot). Answers are read strictly by JSON type and leniently by shape: members in any
// order, unknown members skipped, null and absence alike for optional members; a repeated
// member, a missing required member, a wrong type or anything after the value makes the
// whole answer unreadable. Each record may also come as an array of its member values in
// declared order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/remote_runtime_state.h"

namespace velmo::engine {

struct HeartbeatResponse {
  bool ok = false;
  std::optional<AgentRemoteSession> session;
  bool transport_enabled = false;
};

struct StartSessionResponse {
  std::string session_id;
  std::string status;
  std::string started_at;
  bool transport_enabled = false;
};

// {"deviceId"[, "stoppedSessionId"]}: the second member only when a session is stopped.
std::string write_heartbeat_request(std::string_view device_id, const std::optional<std::string>& stopped_session_id);
// {"deviceId", "sessionId"}.
std::string write_start_session_request(std::string_view device_id, std::string_view session_id);

// From the whole answer body; the error is a short technical reason.
std::expected<HeartbeatResponse, std::string> read_heartbeat_response(std::string_view body);
std::expected<StartSessionResponse, std::string> read_start_session_response(std::string_view body);
std::expected<AgentRemoteSession, std::string> read_agent_remote_session(const Json& value);

// The 13 members in order, absent optional values as null.
Json agent_remote_session_json(const AgentRemoteSession& session);

}  // namespace velmo::engine
