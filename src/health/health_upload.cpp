/*
 * Builds one signed health upload, posts it and judges the answer. send_health_upload moves the
 * work to the blocking lane, send_health_upload_now loads the device key, and
 * send_health_upload_signed records the outcome of signed_exchange, which does the rest. The body
 * is built once, because the bytes that are hashed into the signed text must be the bytes that are
 * sent. Failures travel back as user texts in std::expected. answer_cooldown_seconds and
 * answer_alerts read an answer afterwards and fall back to a default instead of failing.
 */
#include "health/health_upload.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "build_config.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/failure.h"
#include "common/http.h"
#include "common/uuid.h"
#include "core/arguments.h"
#include "core/app_clock.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "engine/agent_signing.h"
#include "engine/device_key.h"
#include "health/health_texts.h"

namespace velmo::health {
namespace {

// The device key that matches the enrolled public key, as a signer that lives for one
// upload; or the key's French error text. Blocking (the key store).
std::expected<MessageSigner, std::string> load_upload_key(const core::App& app, std::string_view public_key) {
  auto key = engine::load_agent_signing_key(app, public_key);
  if (!key) return Failure(key.error());
  // std::function needs a callable that can be copied, so the key sits behind a shared_ptr. Copies
  // of the signer share one key, which is released with the last of them.
  auto held = std::make_shared<engine::DeviceKey>(std::move(*key));
  return MessageSigner([held](std::string_view message) { return held->sign(message); });
}

// Both bounds are themselves accepted, in seconds: one minute up to seven days (7 * 86,400 =
// 604,800).
constexpr std::uint64_t cooldown_least = 60;
constexpr std::uint64_t cooldown_most = 604'800;

bool is_integer_one(const Json* value) {
  // The type test comes first, so 1.0, "1" and true are all refused; only a JSON integer reaches
  // the comparison.
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == 1;
}

std::string refused_text(std::uint16_t status) {
  return std::string(health_refused_before_status) + std::to_string(status) + std::string(health_refused_after_status);
}

// What the exchange came back with: no answer at all, an answer head without a readable
// body (its status kept), or the whole answer.
struct Exchange {
  // Empty means that no answer head arrived, and then the other two members carry nothing.
  std::optional<std::uint16_t> status;
  std::optional<std::string> failure;  // the message when the body is not usable
  std::string body;
};

Exchange post_upload(const http::Client& client, const std::string& url, const std::string& body,
                     const std::string& timestamp, const std::string& nonce, const std::string& signature) {
  http::Request request = core::new_backend_request("POST", url);
  request.headers = {{"content-type", "application/json"},
                     {"x-agent-timestamp", timestamp},
                     {"x-agent-nonce", nonce},
                     {"x-agent-signature", signature}};
  // Must stay byte for byte the text whose digest was signed; reformatting it here would break the
  // signature.
  request.body = body;
  // The body is read only for a success, and never past its cap.
  request.max_body_bytes = health_answer_max_bytes;
  request.on_head = [](const http::Response& head) { return head.status >= 200 && head.status <= 299; };
  auto response = client.send(request);
  Exchange exchange;
  if (!response) {
    // An error can still carry a status when the head arrived before the failure. Keeping it lets
    // the caller tell a refusal or a 426 from a lost connection.
    exchange.status = response.error().status;
    if (!exchange.status) return exchange;
    // This message matters only for a success status, since signed_exchange looks at the status
    // first.
    exchange.failure = std::string(response.error().kind == http::ErrorKind::TooLarge ? health_too_large_text
                                                                                      : health_unreadable_text);
    return exchange;
  }
  exchange.status = response->status;
  exchange.body = std::move(response->body);
  return exchange;
}

// Steps after the key: the message, or the accepted answer.
std::expected<Json, std::string> signed_exchange(const core::App& app, const core::EnrollmentState& enrollment,
                                                 const Preferences& preferences, const DeviceHealth& snapshot,
                                                 const MessageSigner& sign) {
  // One clock reading serves both the signed text and the x-agent-timestamp header; a second
  // reading could differ and no longer match the signature. Zero is taken as a clock that could
  // not be read.
  const std::uint64_t now = core::now_ms(app);
  if (now == 0) return Failure(system_clock_invalid_text);
  const std::string timestamp = std::to_string(now);
  const auto nonce = uuid_v4_simple();
  if (!nonce) return Failure(collection_invalid_text);
  // The body comes before the canonical text because its digest is the last line of that text.
  const std::string body = health_upload_body(enrollment, preferences, snapshot);
  const std::string canonical = agent_canonical_text("POST", health_upload_path, timestamp, *nonce, body);
  auto client = core::build_http_client();
  if (!client) return Failure(client.error());
  auto origin = core::validate_server_origin(enrollment.server_base);
  if (!origin) return Failure(origin.error());
  // A signature that cannot be made sends nothing: an empty one would only come back as
  // the server's refusal.
  const auto raw_signature = sign(canonical);
  // Both tests are needed, as the signer may return no value or an empty string.
  if (!raw_signature || raw_signature->empty()) return Failure(health_signature_text);
  const std::string signature = base64_encode(*raw_signature);

  const Exchange exchange =
      post_upload(*client, *origin + std::string(health_upload_path), body, timestamp, *nonce, signature);
  if (!exchange.status) return Failure(health_transport_text);
  core::record_diagnostic(app, "HEALTH_HTTP", "RECEIVED", *exchange.status);
  // 426 lies outside 200 to 299, so it has to be tested before the general refusal or its own text
  // would never be reached.
  if (*exchange.status == 426) return Failure(health_outdated_text);
  if (*exchange.status < 200 || *exchange.status > 299) return Failure(refused_text(*exchange.status));
  // Only now is the body's failure looked at, so a 500 with an unreadable body is reported as a
  // refusal and not as an unreadable answer.
  if (exchange.failure) return Failure(*exchange.failure);
  if (exchange.body.size() > health_answer_max_bytes) return Failure(health_too_large_text);
  auto answer = parse_json_strict(exchange.body);
  if (!answer) return Failure(health_invalid_text);
  if (!meets_health_contract(*answer)) return Failure(health_contract_text);
  return std::move(*answer);
}

}  // namespace

// Recurses through objects and arrays; array elements keep their order, since it carries meaning.
// For example {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Scalars are returned as
// they are.
Json sorted_members(const Json& value) {
  if (value.is_array()) {
    Json list = Json::array();
    for (const Json& element : value) list.push_back(sorted_members(element));
    return list;
  }
  if (!value.is_object()) return value;
  // Holds pointers to the members to avoid copying whole subtrees; they stay valid because value
  // is not changed during the call.
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
  // std::string compares as unsigned bytes, without regard to locale or case, so "Z" comes before
  // "a".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (const auto& [name, member] : members) sorted[name] = sorted_members(*member);
  return sorted;
}

std::string health_upload_body(const core::EnrollmentState& enrollment, const Preferences& preferences,
                               const DeviceHealth& snapshot) {
  Json client = Json::object();
  client["apiVersion"] = 1;
  client["appVersion"] = std::string(build::version);
  client["environment"] = std::string(build::environment);
  client["healthProtocol"] = 1;
  client["simulation"] = nullptr;
  Json body = Json::object();
  body["client"] = std::move(client);
  body["deviceId"] = enrollment.device_id;
  // With sharing off the upload is still made, with health null and monitoringEnabled false. Both
  // come from the same switch, so the two members cannot contradict each other.
  body["health"] = preferences.health_sharing_enabled ? device_health_json(snapshot) : Json(nullptr);
  body["intervalSeconds"] = preferences.collection_interval_seconds;
  body["monitoringEnabled"] = preferences.health_sharing_enabled;
  return to_json_text(sorted_members(body));
}

std::string agent_canonical_text(std::string_view method, std::string_view path, std::string_view timestamp,
                                 std::string_view nonce, std::string_view body) {
  std::string text;
  // Each of these four lines ends with a newline, while the digest added after the loop has none.
  // An extra or missing newline changes the signed bytes.
  for (const std::string_view line : {method, path, timestamp, nonce}) {
    text += line;
    text += '\n';
  }
  text += crypto::sha256_hex(body);
  return text;
}

bool meets_health_contract(const Json& answer) {
  if (!answer.is_object()) return false;
  const Json* ok = core::find_member(answer, "ok");
  // The type is checked before get, so a text "true" is refused here instead of raising an
  // exception.
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) return false;
  if (!is_integer_one(core::find_member(answer, "schemaVersion"))) return false;
  if (!is_integer_one(core::find_member(answer, "apiVersion"))) return false;
  if (!is_integer_one(core::find_member(answer, "healthProtocol"))) return false;
  const Json* environment = core::find_member(answer, "environment");
  return environment != nullptr && !core::is_foreign_environment(*environment);
}

std::uint64_t answer_cooldown_seconds(const Json& answer) {
  const Json* policy = core::find_member(answer, "policy");
  const Json* cooldown = policy == nullptr ? nullptr : core::find_member(*policy, "notificationCooldownSeconds");
  if (cooldown == nullptr || !cooldown->is_number_integer()) return default_alert_cooldown_seconds;
  // A negative integer is held as signed and so falls through to the default. Values out of range
  // are replaced, not clamped: 60 is kept, while 59 and 604,801 both give 86,400.
  if (cooldown->is_number_unsigned()) {
    const auto seconds = cooldown->get<std::uint64_t>();
    if (seconds >= cooldown_least && seconds <= cooldown_most) return seconds;
  }
  return default_alert_cooldown_seconds;
}

std::vector<Alert> answer_alerts(const Json& answer) {
  const Json* alerts = core::find_member(answer, "alerts");
  if (alerts == nullptr || !alerts->is_array()) return {};
  std::vector<Alert> list;
  for (const Json& element : *alerts) {
    auto alert = read_alert(element);
    // One unreadable element discards the alerts already collected, so a caller gets the complete
    // list or nothing.
    if (!alert) return {};
    list.push_back(std::move(*alert));
  }
  return list;
}

std::expected<Json, std::string> send_health_upload_now(const core::App& app, const core::EnrollmentState& enrollment,
                                                        const Preferences& preferences, const DeviceHealth& snapshot) {
  // A key that cannot be loaded returns before any SIGNATURE or HEALTH_SEND diagnostic is
  // recorded.
  auto signer = load_upload_key(app, enrollment.public_key);
  if (!signer) return Failure(signer.error());
  return send_health_upload_signed(app, enrollment, preferences, snapshot, *signer);
}

std::expected<Json, std::string> send_health_upload_signed(const core::App& app,
                                                           const core::EnrollmentState& enrollment,
                                                           const Preferences& preferences, const DeviceHealth& snapshot,
                                                           const MessageSigner& sign) {
  core::record_diagnostic(app, "SIGNATURE", "KEY_VERIFIED");
  auto answer = signed_exchange(app, enrollment, preferences, snapshot, sign);
  // RETRY stands for each kind of failure, from a bad clock to a broken contract; the returned
  // text tells them apart.
  core::record_diagnostic(app, "HEALTH_SEND", answer ? "ACCEPTED" : "RETRY");
  return answer;
}

asio::awaitable<std::expected<Json, std::string>> send_health_upload(const core::App& app,
                                                                     const core::EnrollmentState& enrollment,
                                                                     const Preferences& preferences,
                                                                     const DeviceHealth& snapshot) {
  // The arguments are captured by reference and used on another lane, so the caller must keep all
  // four alive until the awaited upload has finished.
  auto job = [&app, &enrollment, &preferences, &snapshot] {
    return send_health_upload_now(app, enrollment, preferences, snapshot);
  };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

}  // namespace velmo::health
