/*
 * Builds a signed agent POST ready to send, or answers the text of the first step that failed.
 * prepare_signed_agent_request drives the rest: it loads the device key, reads the clock, makes a
 * nonce, has the caller write the body, and signs a canonical text built from those values. The
 * key lives only in an inner block, so it is gone before the origin is validated and the HTTP
 * client is built. The strings that were signed are then moved unchanged into the request.
 */
#include "engine/agent_signing.h"

#include <filesystem>

#include "common/crypto.h"
#include "common/failure.h"
#include "engine/engine_texts.h"
#include "engine/file_presence.h"
#include "common/encoding.h"
#include "common/uuid.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/server_origin.h"

namespace velmo::engine {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::expected<std::string, std::string> wall_clock_ms_text(const core::App& app) {
  const std::uint64_t now = core::now_ms(app);
  // A zero reading is taken as an unusable clock, so no request carries the timestamp "0".
  if (now == 0) return Failure(system_clock_invalid_text);
  return std::to_string(now);
}

std::string agent_canonical_text(std::string_view path, std::string_view timestamp, std::string_view nonce,
                                 std::string_view body_digest) {
  std::string text = "POST\n";
  text.append(path).append("\n").append(timestamp).append("\n").append(nonce).append("\n").append(body_digest);
  return text;
}

std::optional<std::string> agent_request_signature(const DeviceKey& key, std::string_view path,
                                                   std::string_view timestamp, std::string_view nonce,
                                                   std::string_view body) {
  const auto signature = key.sign(agent_canonical_text(path, timestamp, nonce, crypto::sha256_hex(body)));
  if (!signature) return std::nullopt;
  return base64_encode(*signature);
}

std::expected<DeviceKey, std::string> load_agent_signing_key(const core::App& app, std::string_view expected) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  // load_or_create_device_key makes a new key when neither file exists, so presence is tested
  // first: a lost identity ends in an error here, not in a fresh key the enrolment does not know.
  if (!file_present(*folder / device_key_name)) {
    const auto again = core::app_data_folder(app);
    if (!again) return Failure(again.error());
    if (!file_present(*again / legacy_key_name)) return Failure(identity_missing_text);
  }
  auto key = load_or_create_device_key(app);
  if (!key) return Failure(key.error());
  // When the public key cannot be derived, agent_public_key answers an empty text, which also
  // fails this comparison against a non-empty enrolled key.
  if (agent_public_key(*key) != expected) return Failure(identity_mismatch_text);
  return key;
}

std::expected<SignedAgentRequest, std::string> prepare_signed_agent_request(const core::App& app,
                                                                            const core::EnrollmentState& enrollment,
                                                                            std::string_view path,
                                                                            const AgentBodyWriter& write_body) {
  std::optional<std::string> signature;
  std::string timestamp;
  std::string nonce;
  std::string body;
  {
    auto key = load_agent_signing_key(app, enrollment.public_key);
    if (!key) return Failure(key.error());
    auto clock = wall_clock_ms_text(app);
    if (!clock) return Failure(clock.error());
    timestamp = std::move(*clock);
    // Never a weaker nonce: without the random source nothing is sent.
    auto fresh = uuid_v4_simple();
    if (!fresh) return Failure(random_source_unavailable_text);
    nonce = std::move(*fresh);
    auto written = write_body();
    if (!written) return Failure(written.error());
    body = std::move(*written);
    // The signature covers the digest of these exact body bytes. Nothing may reformat the body
    // between here and its move into the request, or the digest would no longer match what is
    // sent.
    signature = agent_request_signature(*key, path, timestamp, nonce, body);
  }  // the key is wiped here
  if (!signature) return Failure(signature_impossible_text);
  auto origin = core::validate_server_origin(enrollment.server_base);
  if (!origin) return Failure(origin.error());
  auto client = core::build_http_client();
  if (!client) return Failure(core::http_client_unavailable_text);
  // The same path goes into the signed text and the URL; changing only one would break the
  // signature.
  http::Request request = core::new_backend_request("POST", *origin + std::string(path));
  request.headers = {{"content-type", "application/json"},
                     {"x-agent-timestamp", std::move(timestamp)},
                     {"x-agent-nonce", std::move(nonce)},
                     {"x-agent-signature", std::move(*signature)}};
  request.body = std::move(body);
  request.max_body_bytes = agent_answer_cap;
  return SignedAgentRequest{std::move(*client), std::move(request)};
}

}  // namespace velmo::engine
