// What the account asks of the agent: the enrolment record, and whether the signed-in
// account lists the enrolled device. The agent sits above the account: these go through
// the hand-offs it fills (core/handoffs.h).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/handoffs.h"
#include "auth/auth_texts.h"

namespace velmo::auth {

// The record (core::EnrollmentState) and the enrolment are the agent's own
// (engine/enrollment.h); the account reaches them through the hand-offs (core/handoffs.h).

// By the agent's check (the built-in origin must validate, its text otherwise, and `origin`
// must be it byte for byte: foreign_environment_text).
std::expected<void, std::string> check_enrollment_origin(const core::App& app, std::string_view origin);

// Blocking (the enrolment talks to the server): callers run it on the blocking lane.
std::expected<core::EnrollmentState, std::string> enroll_agent(const core::App& app, const std::string& server_base,
                                                               const std::string& code,
                                                               std::optional<std::string> name);

// The record, by the agent's reader.
std::expected<std::optional<core::EnrollmentState>, std::string> load_agent_enrollment(const core::App& app);

// True when some element of `devices` is an object whose "id" is the string `device_id`.
bool devices_contain(const Json& devices, std::string_view device_id);

// Under the AuthState lock: a session of origin `server_base`, unexpired and connected,
// whose profile is at most 60 seconds old (not in the future) and lists `device_id`. A
// poisoned lock gives false.
bool device_listed_in_account(const core::App& app, std::string_view device_id, std::string_view server_base);

// Under the AuthState lock: the same current view of the account (session, connection and
// profile as above) holds a `devices` list without `device_id`, so the account no longer
// gives this computer access (the server took the device off the account). False whenever
// the view cannot say: signed out, not connected, a stale profile, a poisoned lock.
bool account_refuses_device(const core::App& app, std::string_view device_id, std::string_view server_base);

}  // namespace velmo::auth
