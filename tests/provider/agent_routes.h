// The agent API of the local provider: enrolment with a one-time code, and the signed
// heartbeat and session start. Every signed request is verified as the real server does:
// the device's Ed25519 key from its enrolment, the canonical text over the body bytes
// received, a timestamp within the allowed skew of this machine's clock and a nonce never
// seen before. A scripted assistance (offer, consent, start, end) and knobs for the
// answers (status, body, delay, size) let tests drive the agent through every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/provider.h"

namespace velmo::test {

// Why a signed agent request is refused, empty when it verifies, as the real server
// checks it: the content type, the device's raw Ed25519 `public_key` (none: an unknown
// device), a timestamp within `skew` of this machine's clock, the nonce's form, the
// signature of the canonical text over the body bytes received, and a nonce never seen
// before (kept in `seen_nonces`).
std::string signed_request_refusal(const httplib::Request& request, const std::string* public_key,
                                   std::chrono::milliseconds skew, std::set<std::string>& seen_nonces);

struct AgentDevice {
  std::string id;
  std::string public_key;  // the 32 raw bytes
  std::string name;
};

class AgentApi {
 public:
  using Json = nlohmann::ordered_json;

  // Routes POST /api/agent/enroll, /api/agent/heartbeat and /api/agent/session/start.
  static std::shared_ptr<AgentApi> install(Provider& provider);

  // A code the enrolment accepts once (64 lower-case hexadecimal digits).
  void add_code(const std::string& code);
  // Answers of the enrolment: the status of a success (201 unless changed) and a body in
  // place of {"deviceId": ...}.
  void set_enroll_status(int status);
  void set_enroll_body(std::optional<std::string> body);
  // Answers a verified request to `path` with this instead of the normal answer (503,
  // malformed, trailing bytes, oversized, delays).
  void override_answer(const std::string& path, std::optional<ScriptedAnswer> answer);
  void set_ok(bool ok);
  void set_transport_enabled(bool enabled);
  void set_skew(std::chrono::milliseconds skew);
  // The session's consentedAt and startedAt: this machine's time when on, as the server
  // stamps them (an elapsed time shown from them is then true); a fixed instant
  // (2026-01-01T10:00:00Z) when off, the default, for tests that compare them.
  void set_stamps_from_clock(bool on);

  // The scripted assistance: offered (WAITING_CONSENT), consented (AUTHORIZED with
  // consentedAt), started by the agent's request (ACTIVE with startedAt), ended ("ENDED").
  void offer(const std::string& session_id, const std::string& technician = "Technicien Velmo");
  void consent();
  void end();
  // Sets a member of the offered session as is (capabilities, guidanceFrame, ...).
  void set_session_member(const std::string& name, Json value);
  // A technician drawing live: every heartbeat answer carries `frame` as the session's
  // guidanceFrame, with the next sequence number and an expiresAtMs `lifetime` after the
  // answer, as the server renews a frame it keeps on screen. std::nullopt stops it.
  void draw_guide_frame(std::optional<Json> frame, std::chrono::milliseconds lifetime = std::chrono::seconds(4));
  std::optional<Json> session() const;

  std::vector<AgentDevice> devices() const;
  // The raw public key of the enrolled device `id`; none for an unknown device.
  std::optional<std::string> device_key(const std::string& id) const;
  // Why each refused signed request was refused ("signature", "nonce", "timestamp", ...).
  std::vector<std::string> refusals() const;
  // The stoppedSessionId of each verified heartbeat (empty text when absent).
  std::vector<std::string> reported_stops() const;
  int verified_heartbeats() const;

 private:
  explicit AgentApi(Provider& provider) : provider_(provider) {}
  void enroll(const httplib::Request& request, httplib::Response& response);
  void heartbeat(const httplib::Request& request, httplib::Response& response);
  void start(const httplib::Request& request, httplib::Response& response);
  // The verified body, or none when the request was refused (the answer is then set).
  std::optional<Json> verify(const httplib::Request& request, httplib::Response& response);
  bool answer_override(const std::string& path, httplib::Response& response);

  Provider& provider_;
  mutable std::mutex mutex_;
  std::set<std::string> codes_;
  int enroll_status_ = 201;
  std::optional<std::string> enroll_body_;
  std::map<std::string, ScriptedAnswer> overrides_;
  bool ok_ = true;
  bool transport_ = true;
  bool stamps_from_clock_ = false;
  std::string stamp() const;  // with the mutex held
  std::chrono::milliseconds skew_{60'000};
  std::optional<Json> session_;
  std::optional<Json> drawn_frame_;
  std::chrono::milliseconds drawn_lifetime_{0};
  std::uint64_t drawn_sequence_ = 0;
  std::vector<AgentDevice> devices_;
  std::set<std::string> nonces_;
  std::vector<std::string> refusals_;
  std::vector<std::string> stops_;
  int heartbeats_ = 0;
};

}  // namespace velmo::test
