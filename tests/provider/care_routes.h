// Computer care's routes on the local provider: the signed health upload
// "/api/agent/health" (verified as the agent routes verify a signed request, sorted body
// checked, with knobs for the answer) and
// the desktop API's notifications resource (the list, and the read marks it is sent).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "provider/agent_routes.h"
#include "provider/provider.h"

namespace velmo::test {

// How the health route answers.
struct HealthAnswerKnobs {
  int status = 200;
  // policy.notificationCooldownSeconds as given; no "policy" member when none.
  std::optional<Json> cooldown;
  Json alerts = Json::array();
  // The answer padded to exactly this many bytes.
  std::optional<std::size_t> answer_bytes;
  bool malformed = false;  // a body that is not JSON
  bool truncated = false;  // the connection closes partway through the announced body
  // One member of the contract replaced (or added) with this value.
  std::optional<std::pair<std::string, Json>> contract_change;
};

// One upload as the route saw it.
struct ReceivedUpload {
  std::string body;
  std::optional<std::string> timestamp, nonce, signature, content_type;
  bool signature_valid = false;  // the request verified against the device's key
  std::string refusal;           // why it was refused ("signature", "nonce", ...); empty when taken
  bool body_sorted = false;      // byte-identical to its own sorted compact form
};

class CareRoutes {
 public:
  // `agents`, when given, knows the devices enrolled through the agent API: an upload
  // naming one of them is verified with its key.
  explicit CareRoutes(Provider& provider, std::shared_ptr<AgentApi> agents = nullptr);

  // Verifies the uploads with this raw 32-byte Ed25519 public key, whatever device they
  // name. An upload that does not verify (no known key, no or a wrong signature, a stale
  // timestamp, a nonce seen before) is answered 401.
  void register_device_key(std::string public_key);
  // How far an upload's timestamp may stand from this machine's clock (a minute unless
  // changed; suites on a fake clock widen it).
  void set_skew(std::chrono::milliseconds skew);
  void set_health_answer(HealthAnswerKnobs knobs);
  std::vector<ReceivedUpload> uploads() const;

  // The list the notifications resource answers, and its status.
  void set_notifications(Json items, int status = 200);
  // The status the read marks are answered with (200 unless changed).
  void set_read_status(int status);
  // The ids the read marks named, in order, refused ones included.
  std::vector<std::string> read_marks() const;
  int list_requests() const;

  // {ok, schemaVersion, apiVersion, healthProtocol, environment[, policy], alerts}.
  static std::string health_answer(const HealthAnswerKnobs& knobs);
  // "POST\n/api/agent/health\n<timestamp>\n<nonce>\n<sha256 hex of body>".
  static std::string canonical_text(const std::string& timestamp, const std::string& nonce, const std::string& body);

 private:
  void health(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::shared_ptr<AgentApi> agents_;
  std::optional<std::string> device_key_;
  std::set<std::string> nonces_;
  std::chrono::milliseconds skew_ = std::chrono::minutes(1);
  HealthAnswerKnobs knobs_;
  std::vector<ReceivedUpload> uploads_;
  Json items_ = Json::array();
  int list_status_ = 200;
  std::vector<std::string> read_marks_;
  int read_status_ = 200;
  int list_requests_ = 0;
};

}  // namespace velmo::test
