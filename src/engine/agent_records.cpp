/*
 * Turns the agent's JSON answers into typed records and writes its request bodies and session
 * records. Reading goes in two stages: the members are first located by name or by position, then
 * each is converted in declared order into the result. The first failure stops further conversion
 * and is returned as text, so a caller never gets a half-filled record. The session reader serves
 * the heartbeat reader as the converter of a nested member.
 */
#include "engine/agent_records.h"

#include <array>
#include <span>

#include "common/failure.h"
#include "core/arguments.h"
#include "engine/local_stop_marker.h"
#include "engine/guide_frame_codec.h"

namespace velmo::engine {
namespace {

// The member values of a record in declared order (nullptr: absent), from its object form
// or its array form. `required` flags the members that must be there.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> member_values(const Json& value, std::string_view record,
                                                                     const std::array<std::string_view, N>& names,
                                                                     const std::array<bool, N>& required) {
  // The pointers lead into `value`, which must stay alive and unchanged until the members have
  // been converted.
  std::array<const Json*, N> values{};
  if (value.is_array()) {
    // The array form has no names, so its length must match exactly. `required` is not consulted:
    // each position is filled, and an optional member is left out by writing null there.
    if (value.size() != N) return Failure(core::invalid_length(value.size(), record, N));
    for (std::size_t i = 0; i < N; ++i) values[i] = &value[i];
    return values;
  }
  if (!value.is_object()) return Failure(core::invalid_type(value, "struct " + std::string(record)));
  for (std::size_t i = 0; i < N; ++i) {
    values[i] = core::find_member(value, names[i]);
    // Missing members are reported before any conversion starts: if `id` has the wrong type and
    // `status` is missing, the error names `status`.
    if (values[i] == nullptr && required[i]) return Failure(core::missing_field(names[i]));
  }
  return values;
}

// Reads a required member into `out`, keeping the first failure in `error`.
template <class T, class Reader>
void take(const Json* value, Reader reader, T& out, std::optional<std::string>& error) {
  // An earlier failure turns the remaining calls into no-ops, so callers can list their members in
  // a row and test `error` once. `value` is not null here, because member_values has already
  // refused a missing required member.
  if (error) return;
  auto read = reader(*value);
  if (!read) {
    error = read.error();
    return;
  }
  out = std::move(*read);
}

// An optional member: absent and null are none.
template <class T, class Reader>
void take_optional(const Json* value, Reader reader, std::optional<T>& out, std::optional<std::string>& error) {
  if (error) return;
  // The null pointer of an absent member is passed on as it is, unlike in `take`, which
  // dereferences at once.
  auto read = core::read_optional_member<T>(value, reader);
  if (!read) {
    error = read.error();
    return;
  }
  out = std::move(*read);
}

// Only the outer array is checked; the elements are copied as raw JSON, whatever their type.
std::expected<std::vector<Json>, std::string> read_capabilities(const Json& value) {
  if (!value.is_array()) return Failure(core::invalid_type(value, "a sequence"));
  return std::vector<Json>(value.begin(), value.end());
}

std::expected<Json, std::string> parse_answer(std::string_view body) {
  auto value = parse_json_strict(body);
  if (!value) return Failure(value.error());
  return std::move(*value);
}

}  // namespace

std::string write_heartbeat_request(std::string_view device_id, const std::optional<std::string>& stopped_session_id) {
  Json body = Json::object();
  body["deviceId"] = std::string(device_id);
  // The key is left out when nothing was stopped, rather than sent as null.
  if (stopped_session_id) body["stoppedSessionId"] = *stopped_session_id;
  return to_json_text(body);
}

std::string write_start_session_request(std::string_view device_id, std::string_view session_id) {
  Json body = Json::object();
  body["deviceId"] = std::string(device_id);
  body["sessionId"] = std::string(session_id);
  return to_json_text(body);
}

std::expected<AgentRemoteSession, std::string> read_agent_remote_session(const Json& value) {
  // The order is part of the format: it gives the positions of the array form, the flags in
  // `required` and the indexes used below. A new member needs all of them changed together.
  static constexpr std::array<std::string_view, 13> names = {
      "id",          "status",         "accessType",     "expiresAt",       "consentedAt",           "startedAt",
      "requestId",   "interventionId", "technicianName", "guidanceGrantId", "guidanceConsentedAtMs", "guidanceFrame",
      "capabilities"};
  static constexpr std::array<bool, 13> required = {true,  true, true,  true,  false, false, false,
                                                    false, true, false, false, false, false};
  auto values = member_values(value, "AgentRemoteSession", names, required);
  if (!values) return Failure(values.error());
  const auto& v = *values;
  AgentRemoteSession session;
  std::optional<std::string> error;
  take(v[0], core::read_text, session.id, error);
  take(v[1], core::read_text, session.status, error);
  take(v[2], core::read_text, session.access_type, error);
  take(v[3], core::read_text, session.expires_at, error);
  take_optional(v[4], core::read_text, session.consented_at, error);
  take_optional(v[5], core::read_text, session.started_at, error);
  take_optional(v[6], core::read_text, session.request_id, error);
  take_optional(v[7], core::read_text, session.intervention_id, error);
  take(v[8], core::read_text, session.technician_name, error);
  take_optional(v[9], core::read_text, session.guidance_grant_id, error);
  take_optional(v[10], core::read_u64, session.guidance_consented_at_ms, error);
  take_optional(v[11], read_protocol_guide_frame, session.guidance_frame, error);
  take_optional(v[12], read_capabilities, session.capabilities, error);
  // Checked before the id length, since after a failure `session.id` may still be empty.
  if (error) return Failure(*error);
  // A local stop writes the session id to the marker, so an id that would not fit is refused on
  // arrival, before such a session can be used.
  if (!fits_local_stop_marker(session.id)) return Failure("session id too long");
  return session;
}

// The body `[true, false, null]` reads as ok, transport off and no session, while `[true, false]`
// fails on its length. In the object form `session` may simply be left out.
std::expected<HeartbeatResponse, std::string> read_heartbeat_response(std::string_view body) {
  auto value = parse_answer(body);
  if (!value) return Failure(value.error());
  // The array form lists ok, transportEnabled, session.
  static constexpr std::array<std::string_view, 3> names = {"ok", "transportEnabled", "session"};
  static constexpr std::array<bool, 3> required = {true, true, false};
  auto values = member_values(*value, "HeartbeatResponse", names, required);
  if (!values) return Failure(values.error());
  HeartbeatResponse response;
  std::optional<std::string> error;
  take((*values)[0], core::read_boolean, response.ok, error);
  take((*values)[1], core::read_boolean, response.transport_enabled, error);
  // A session that is present but malformed fails the whole answer; it is not treated as no
  // session.
  take_optional((*values)[2], read_agent_remote_session, response.session, error);
  if (error) return Failure(*error);
  return response;
}

// All four members are required, so null is no substitute for a missing one: it goes to the
// member's reader like any other value.
std::expected<StartSessionResponse, std::string> read_start_session_response(std::string_view body) {
  auto value = parse_answer(body);
  if (!value) return Failure(value.error());
  static constexpr std::array<std::string_view, 4> names = {"sessionId", "status", "startedAt", "transportEnabled"};
  static constexpr std::array<bool, 4> required = {true, true, true, true};
  auto values = member_values(*value, "StartSessionResponse", names, required);
  if (!values) return Failure(values.error());
  StartSessionResponse response;
  std::optional<std::string> error;
  take((*values)[0], core::read_text, response.session_id, error);
  take((*values)[1], core::read_text, response.status, error);
  take((*values)[2], core::read_text, response.started_at, error);
  take((*values)[3], core::read_boolean, response.transport_enabled, error);
  if (error) return Failure(*error);
  return response;
}

// Writes the object form with all 13 keys, giving null for an empty optional, which the session
// reader takes as none again.
Json agent_remote_session_json(const AgentRemoteSession& session) {
  Json written = Json::object();
  written["id"] = session.id;
  written["status"] = session.status;
  written["accessType"] = session.access_type;
  written["expiresAt"] = session.expires_at;
  written["consentedAt"] = or_null(session.consented_at);
  written["startedAt"] = or_null(session.started_at);
  written["requestId"] = or_null(session.request_id);
  written["interventionId"] = or_null(session.intervention_id);
  written["technicianName"] = session.technician_name;
  written["guidanceGrantId"] = or_null(session.guidance_grant_id);
  written["guidanceConsentedAtMs"] = or_null(session.guidance_consented_at_ms);
  written["guidanceFrame"] =
      session.guidance_frame ? protocol_guide_frame_json(*session.guidance_frame) : Json(nullptr);
  // An empty list stays an empty array, distinct from null, which means that no capabilities were
  // given.
  written["capabilities"] = session.capabilities ? Json(*session.capabilities) : Json(nullptr);
  return written;
}

}  // namespace velmo::engine
