/*
 * Plays the server half of the agent protocol: enrolment stores a device's key, and later
 * heartbeat and session-start requests must be signed with it. Both signed routes go through
 * verify first; a scripted override may then replace the answer, and otherwise it is built from
 * the session the test has set up. Test calls and request handlers share one non-recursive mutex,
 * so a method that holds it must not call one that takes it. A session goes through offer,
 * consent, start and end, and start moves it on only from AUTHORIZED.
 */
#include "provider/agent_routes.h"

#include <chrono>
#include <ctime>

#include "common/crypto.h"
#include "common/encoding.h"

namespace velmo::test {
namespace {

// The explicit length keeps the final zero byte; without it the view would stop there and hold 11
// bytes.
constexpr std::string_view der_prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

// Accepts exactly 44 decoded bytes, the 12 of the prefix followed by the 32 of the raw key, and
// returns only those 32. Bad base64, another length or another prefix gives none.
std::optional<std::string> raw_public_key(const std::string& text) {
  auto der = base64_decode(text);
  if (!der || der->size() != 44 || !der->starts_with(der_prefix)) return std::nullopt;
  return der->substr(12);
}

bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t system_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The instant every stamp is unless the stamps come from the clock.
std::string fixed_instant() { return "2026-01-01T10:00:00Z"; }

// Takes no lock and touches no shared state, so handlers may call it with the mutex held or not.
void refuse(httplib::Response& response, int status, const std::string& reason) {
  response.status = status;
  response.set_content(AgentApi::Json{{"ok", false}, {"error", reason}}.dump(), "application/json");
}

}  // namespace

// The checks run in a fixed order and the first failure names the refusal, which tests read back.
// `seen_nonces` is changed without a lock here, so the caller must guard it.
std::string signed_request_refusal(const httplib::Request& request, const std::string* public_key,
                                   std::chrono::milliseconds skew, std::set<std::string>& seen_nonces) {
  const auto header = [&request](const char* name) {
    return request.has_header(name) ? request.get_header_value(name) : std::string();
  };
  const std::string timestamp = header("x-agent-timestamp");
  const std::string nonce = header("x-agent-nonce");
  const auto signature = base64_decode(header("x-agent-signature"));
  std::uint64_t at = 0;
  // At most 19 digits, because 9999999999999999999 still fits in 64 bits and std::stoull then
  // cannot throw; a 20-digit number might not fit.
  const bool digits =
      !timestamp.empty() && timestamp.find_first_not_of("0123456789") == std::string::npos && timestamp.size() <= 19;
  if (digits) at = std::stoull(timestamp);
  const std::uint64_t now = system_ms();
  const auto allowed = static_cast<std::uint64_t>(skew.count());
  if (header("content-type") != "application/json") return "content-type";
  if (public_key == nullptr) return "device";
  // Subtracts the smaller from the larger, since an unsigned difference would wrap for a clock
  // that is ahead. The limit is inclusive: with a skew of 60000 ms, a stamp 60000 ms off passes
  // and one 60001 ms off is refused.
  if (!digits || (at > now ? at - now : now - at) > allowed) return "timestamp";
  if (!lower_hex(nonce, 32)) return "nonce-form";
  if (!signature || signature->size() != 64) return "signature-form";
  const std::string canonical =
      "POST\n" + request.path + "\n" + timestamp + "\n" + nonce + "\n" + crypto::sha256_hex(request.body);
  if (!crypto::ed25519_verify(*public_key, canonical, *signature)) return "signature";
  // Recorded last, so a request refused for any earlier reason does not use up its nonce.
  if (!seen_nonces.insert(nonce).second) return "nonce";
  return "";
}

// Each handler holds a share of the object, so it lives on even if the caller drops the returned
// pointer. It keeps a reference to `provider`, which must outlive its use.
std::shared_ptr<AgentApi> AgentApi::install(Provider& provider) {
  std::shared_ptr<AgentApi> api(new AgentApi(provider));
  provider.route("POST", "/api/agent/enroll", [api](const httplib::Request& request, httplib::Response& response) {
    api->enroll(request, response);
  });
  provider.route("POST", "/api/agent/heartbeat", [api](const httplib::Request& request, httplib::Response& response) {
    api->heartbeat(request, response);
  });
  provider.route(
      "POST", "/api/agent/session/start",
      [api](const httplib::Request& request, httplib::Response& response) { api->start(request, response); });
  return api;
}

void AgentApi::add_code(const std::string& code) {
  std::lock_guard lock(mutex_);
  codes_.insert(code);
}

void AgentApi::set_enroll_status(int status) {
  std::lock_guard lock(mutex_);
  enroll_status_ = status;
}

void AgentApi::set_enroll_body(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  enroll_body_ = std::move(body);
}

void AgentApi::override_answer(const std::string& path, std::optional<ScriptedAnswer> answer) {
  std::lock_guard lock(mutex_);
  if (answer) {
    overrides_[path] = std::move(*answer);
  } else {
    overrides_.erase(path);
  }
}

void AgentApi::set_ok(bool ok) {
  std::lock_guard lock(mutex_);
  ok_ = ok;
}

void AgentApi::set_transport_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  transport_ = enabled;
}

void AgentApi::set_stamps_from_clock(bool on) {
  std::lock_guard lock(mutex_);
  stamps_from_clock_ = on;
}

// Locks nothing itself: consent and start call it while holding the mutex, and locking again would
// deadlock.
std::string AgentApi::stamp() const {
  if (!stamps_from_clock_) return fixed_instant();
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void AgentApi::set_skew(std::chrono::milliseconds skew) {
  std::lock_guard lock(mutex_);
  skew_ = skew;
}

// Replaces any earlier session whole, including members added by set_session_member, consent or
// start.
void AgentApi::offer(const std::string& session_id, const std::string& technician) {
  std::lock_guard lock(mutex_);
  session_ = Json{{"id", session_id},
                  {"status", "WAITING_CONSENT"},
                  {"accessType", "VIEW_AND_CONTROL"},
                  {"expiresAt", "2026-01-01T11:00:00Z"},
                  {"technicianName", technician}};
}

void AgentApi::consent() {
  std::lock_guard lock(mutex_);
  if (!session_) return;
  (*session_)["status"] = "AUTHORIZED";
  (*session_)["consentedAt"] = stamp();
}

// The session is kept, so later heartbeats still carry it, as ENDED and not as null.
void AgentApi::end() {
  std::lock_guard lock(mutex_);
  if (session_) (*session_)["status"] = "ENDED";
}

// Has no effect before an offer, and the next offer discards what was set.
void AgentApi::set_session_member(const std::string& name, Json value) {
  std::lock_guard lock(mutex_);
  if (session_) (*session_)[name] = std::move(value);
}

// The sequence is not reset here, so a new frame continues the numbering of the one before.
void AgentApi::draw_guide_frame(std::optional<Json> frame, std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  drawn_frame_ = std::move(frame);
  drawn_lifetime_ = lifetime;
}

std::optional<AgentApi::Json> AgentApi::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::vector<AgentDevice> AgentApi::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Filled by verify alone: enrolment refusals and the 409 of a session start are not listed.
std::vector<std::string> AgentApi::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::vector<std::string> AgentApi::reported_stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

int AgentApi::verified_heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

void AgentApi::enroll(const httplib::Request& request, httplib::Response& response) {
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so every
  // field reads as missing and the answer is 400.
  const Json body = Json::parse(request.body, nullptr, false);
  const auto text = [&body](const char* name) -> std::optional<std::string> {
    if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
    return body[name].get<std::string>();
  };
  const auto token = text("token");
  const auto public_key_text = text("publicKey");
  const auto signature_text = text("signature");
  const auto name = text("name");
  if (!token || !public_key_text || !signature_text || !name) return refuse(response, 400, "body");
  const auto public_key = raw_public_key(*public_key_text);
  const auto signature = base64_decode(*signature_text);
  // Signed over the key's text as received, not its decoded bytes, so the same text must be used
  // here.
  const std::string signed_text = "velmo-agent-enroll:v1:" + *token + ":" + *public_key_text;
  if (!public_key || !signature || !crypto::ed25519_verify(*public_key, signed_text, *signature)) {
    return refuse(response, 401, "signature");
  }
  std::lock_guard lock(mutex_);
  // Erasing is both the check and the consumption, so a second use gets 403. It comes after the
  // signature check, so a badly signed request leaves the code usable.
  if (codes_.erase(*token) == 0) return refuse(response, 403, "code");
  AgentDevice device{"device-" + std::to_string(devices_.size() + 1), *public_key, *name};
  devices_.push_back(device);
  // The device is already stored, so a scripted failure status or body changes only what the agent
  // sees.
  response.status = enroll_status_;
  response.set_content(enroll_body_ ? *enroll_body_ : Json{{"deviceId", device.id}}.dump(), "application/json");
}

std::optional<std::string> AgentApi::device_key(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& known : devices_) {
    if (known.id == id) return known.public_key;
  }
  return std::nullopt;
}

// Takes and releases the mutex itself, so callers lock again afterwards. A returned body is an
// object whose deviceId is enrolled, which lets them search it directly.
std::optional<AgentApi::Json> AgentApi::verify(const httplib::Request& request, httplib::Response& response) {
  const Json body = Json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  // Points into devices_, so it is valid only while the lock keeps the vector from growing.
  const AgentDevice* device = nullptr;
  if (body.is_object() && body.contains("deviceId") && body["deviceId"].is_string()) {
    for (const auto& known : devices_) {
      if (known.id == body["deviceId"].get<std::string>()) device = &known;
    }
  }
  const std::string reason =
      signed_request_refusal(request, device == nullptr ? nullptr : &device->public_key, skew_, nonces_);
  if (!reason.empty()) {
    refusals_.push_back(reason);
    refuse(response, 401, reason);
    return std::nullopt;
  }
  return body;
}

bool AgentApi::answer_override(const std::string& path, httplib::Response& response) {
  // Copied out under the lock and answered after its release, so a slow scripted answer does not
  // block other requests or the test.
  std::optional<ScriptedAnswer> scripted;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = overrides_.find(path); it != overrides_.end()) scripted = it->second;
  }
  if (!scripted) return false;
  provider_.answer(*scripted, response);
  return true;
}

void AgentApi::heartbeat(const httplib::Request& request, httplib::Response& response) {
  const auto body = verify(request, response);
  if (!body) return;
  {
    std::lock_guard lock(mutex_);
    // Counted before any override, so a heartbeat answered with a scripted 503 still counts. Each
    // one adds one entry to stops_, keeping the two in step.
    ++heartbeats_;
    const auto stopped = body->find("stoppedSessionId");
    stops_.push_back(stopped != body->end() && stopped->is_string() ? stopped->get<std::string>() : std::string());
  }
  if (answer_override(request.path, response)) return;
  std::lock_guard lock(mutex_);
  Json answer = Json::object();
  answer["ok"] = ok_;
  answer["session"] = session_ ? *session_ : Json(nullptr);
  if (session_ && drawn_frame_) {
    // Works on copies: the frame goes into this answer only, replacing any guidanceFrame there,
    // and session() does not show it. With a 4 s lifetime, an answer made at 1000000 ms expires at
    // 1004000.
    Json frame = *drawn_frame_;
    frame["sequence"] = ++drawn_sequence_;
    frame["expiresAtMs"] = system_ms() + static_cast<std::uint64_t>(drawn_lifetime_.count());
    answer["session"]["guidanceFrame"] = std::move(frame);
  }
  answer["transportEnabled"] = transport_;
  response.status = 200;
  response.set_content(answer.dump(), "application/json");
}

void AgentApi::start(const httplib::Request& request, httplib::Response& response) {
  const auto body = verify(request, response);
  if (!body) return;
  // An override leaves the session AUTHORIZED, so the agent can start it later with a newly signed
  // request.
  if (answer_override(request.path, response)) return;
  std::lock_guard lock(mutex_);
  const auto session_id = body->find("sessionId");
  // The order guards each dereference: the session must exist and the member be found before
  // either is read. A repeated start finds ACTIVE and gets 409.
  if (!session_ || session_id == body->end() || !session_id->is_string() || (*session_)["id"] != *session_id ||
      (*session_)["status"] != "AUTHORIZED") {
    return refuse(response, 409, "session");
  }
  (*session_)["status"] = "ACTIVE";
  (*session_)["startedAt"] = stamp();
  response.status = 200;
  response.set_content(Json{{"sessionId", (*session_)["id"]},
                            {"status", "ACTIVE"},
                            {"startedAt", (*session_)["startedAt"]},
                            {"transportEnabled", transport_}}
                           .dump(),
                       "application/json");
}

}  // namespace velmo::test
