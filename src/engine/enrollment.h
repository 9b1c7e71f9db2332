// The enrolment of this computer with the agent API: the record "agent-enrollment.json"
// {deviceId, serverBase, publicKey}, the rule that a record belongs to this build's server
// origin only, and enroll_agent, the one unsigned request authorised by a one-time code.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/agent_link.h"
#include "common/files.h"
#include "core/app.h"

namespace velmo::engine {

// The record is core::EnrollmentState (core/handoffs.h), which the hand-offs carry.

inline constexpr std::string_view enrollment_record_name = "agent-enrollment.json";
inline constexpr std::string_view enroll_path = "/api/agent/enroll";

// The origin the agent talks to: the built-in one, validated. Tests of the local provider
// place an AgentOriginForTests in the App; the program never does.
struct AgentOriginForTests {
  std::string origin;
};
std::expected<std::string, std::string> agent_server_origin(const core::App& app);

// The origin rule's text, or "L’association appartient à un autre environnement Velmo.
// Utilisez la version correspondante." when `origin` is not this build's.
std::expected<void, std::string> check_enrollment_origin(const core::App& app, std::string_view origin);

// The pretty file form: one member a line, two-space indent, no final line break.
std::string write_enrollment_record(const core::EnrollmentState& record);
// Any JSON form of the record (object with members in any order and extra members, or a
// list of the three texts). The error is a short technical reason.
std::expected<core::EnrollmentState, std::string> parse_enrollment_record(std::string_view text);

// None when not enrolled. Blocking (a file read).
std::expected<std::optional<core::EnrollmentState>, std::string> load_agent_enrollment(const core::App& app);

// The French reason for a kept file that could not be read or written (one text per cause,
// never the system's English text).
std::string_view file_failure_detail(const FileError& error);

// Every character is 0-9, a-f or A-F (true for the empty text).
bool is_hex_code(std::string_view text);
// The caller's name, else the computer's (at most 100 bytes, cut on a character
// boundary), else "Mac".
std::string enrollment_device_name(const core::App& app, const std::optional<std::string>& name);
// "velmo-agent-enroll:v1:" + code + ":" + public key text.
std::string enrollment_signed_text(std::string_view code, std::string_view public_key);

// Enrols the computer and writes the record (atomically). Blocking: callers run it on the
// blocking lane.
std::expected<core::EnrollmentState, std::string> enroll_agent(const core::App& app, const std::string& server_base,
                                                               const std::string& token,
                                                               std::optional<std::string> name);

}  // namespace velmo::engine
