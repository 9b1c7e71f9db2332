// The signed health upload: the body (every object's members in ascending byte order),
// the agent signature over it, the POST to "/api/agent/health" and the answer's contract.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/agent_link.h"
#include "common/json.h"
#include "core/app.h"
#include "health/device_health.h"
#include "health/health_texts.h"
#include "health/preferences.h"

namespace velmo::health {

inline constexpr std::string_view health_upload_path = "/api/agent/health";
inline constexpr std::size_t health_answer_max_bytes = 32'768;
inline constexpr std::uint64_t default_alert_cooldown_seconds = 86'400;

// Signs a message with the loaded device key: the raw 64-byte Ed25519 signature, or none
// when the signature cannot be made.
using MessageSigner = std::function<std::optional<std::string>(std::string_view message)>;

// A copy of `value` whose objects, at every level, have their members in ascending byte
// order of their names.
Json sorted_members(const Json& value);

// The body's bytes: {client, deviceId, health (null while sharing is off),
// intervalSeconds, monitoringEnabled}, sorted, compact.
std::string health_upload_body(const core::EnrollmentState& enrollment, const Preferences& preferences,
                               const DeviceHealth& snapshot);

// The five lines the signature covers: method, path, timestamp, nonce, body digest.
std::string agent_canonical_text(std::string_view method, std::string_view path, std::string_view timestamp,
                                 std::string_view nonce, std::string_view body);

// The five required members: ok true, schemaVersion, apiVersion and healthProtocol the
// integer 1, environment "production".
bool meets_health_contract(const Json& answer);

// policy.notificationCooldownSeconds when it is an integer of 60..604,800, else 86,400.
std::uint64_t answer_cooldown_seconds(const Json& answer);
// The answer's alerts; empty when the member is missing, not an array, or holds any
// element that is not an alert.
std::vector<Alert> answer_alerts(const Json& answer);

// One upload: the accepted answer, or the French failure message. Runs its blocking work
// (the key, the exchange) on the blocking lane; records SIGNATURE, HEALTH_HTTP and
// HEALTH_SEND.
asio::awaitable<std::expected<Json, std::string>> send_health_upload(const core::App& app,
                                                                     const core::EnrollmentState& enrollment,
                                                                     const Preferences& preferences,
                                                                     const DeviceHealth& snapshot);
// The same, blocking its caller.
std::expected<Json, std::string> send_health_upload_now(const core::App& app, const core::EnrollmentState& enrollment,
                                                        const Preferences& preferences, const DeviceHealth& snapshot);
// The steps after the device key was loaded, with `sign` in its place: a signature that
// cannot be made answers "Signature santé impossible. Nouvelle tentative prévue." and
// sends nothing. Blocking.
std::expected<Json, std::string> send_health_upload_signed(const core::App& app,
                                                           const core::EnrollmentState& enrollment,
                                                           const Preferences& preferences, const DeviceHealth& snapshot,
                                                           const MessageSigner& sign);

}  // namespace velmo::health
