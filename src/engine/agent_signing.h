// The signing rule of every agent API call after enrolment (heartbeat, session start,
// health upload). A signed request is a POST of compact JSON whose exact bytes are digested
// and sent, with these headers in this order and no others:
//   content-type: application/json
//   x-agent-timestamp: Unix time in ms, decimal (wall_clock_ms_text)
//   x-agent-nonce: 32 lower-case hex digits (a version 4 UUID without hyphens)
//   x-agent-signature: standard padded base64 (88 characters) of the Ed25519 signature of
// the canonical text: five lines joined by "\n", no final line feed:
//   POST / <path> / <timestamp> / <nonce> / <lower-case hex SHA-256 of the body>
// The device key is unsealed for each request, checked against the enrolment record's
// public key, and wiped once the signature is made.
//
// A caller with an enrolment record (from load_agent_enrollment) does:
//   auto signed_request = prepare_signed_agent_request(app, record, "/api/agent/health",
//                                                      [&] { return make_body(); });
//   if (!signed_request) -> its French text; nothing was sent
//   auto answer = signed_request->client.send(signed_request->request);  // blocking
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "core/app.h"
#include "engine/device_key.h"
#include "engine/enrollment.h"

namespace velmo::engine {

inline constexpr std::string_view heartbeat_path = "/api/agent/heartbeat";
inline constexpr std::string_view start_session_path = "/api/agent/session/start";
inline constexpr std::string_view health_upload_path = "/api/agent/health";

// Agent API answers are read with at most this many bytes, like the desktop API's.
inline constexpr std::uint64_t agent_answer_cap = 1024 * 1024;

// The App's wall clock in ms as decimal text; "Horloge système invalide." before 1970.
std::expected<std::string, std::string> wall_clock_ms_text(const core::App& app);

// The five lines of the canonical text.
std::string agent_canonical_text(std::string_view path, std::string_view timestamp, std::string_view nonce,
                                 std::string_view body_digest);

// The signature header for `body` sent to `path`; none when the library fails.
std::optional<std::string> agent_request_signature(const DeviceKey& key, std::string_view path,
                                                   std::string_view timestamp, std::string_view nonce,
                                                   std::string_view body);

// The key of the protected (or legacy) key file, never a new one: "Identité appareil
// absente ; aucune rotation automatique." when neither file exists, "L’identité ne
// correspond plus à l’appareil associé." when its public key text is not `expected`.
// Blocking (key store).
std::expected<DeviceKey, std::string> load_agent_signing_key(const core::App& app, std::string_view expected);

// Writes the body; called after the nonce is made. The error is the caller's French text.
using AgentBodyWriter = std::function<std::expected<std::string, std::string>()>;

struct SignedAgentRequest {
  http::Client client;    // the backend client: 3 s to connect, 6 s in all, no redirects
  http::Request request;  // POST, the four headers in order, the body, the answer cap
};

// Key, timestamp, nonce, body, digest, canonical text, signature, origin, URL, client, in
// this order: the first failure's text is answered and nothing is sent. Blocking.
std::expected<SignedAgentRequest, std::string> prepare_signed_agent_request(const core::App& app,
                                                                            const core::EnrollmentState& enrollment,
                                                                            std::string_view path,
                                                                            const AgentBodyWriter& write_body);

}  // namespace velmo::engine
