/*
 * Answers signed health uploads and a notifications list for tests, and keeps a record of what
 * arrived. An upload passes through health, which picks a key, verifies the request, records it
 * with the verdict and then builds the answer from the current knobs. Handlers run on server
 * threads, so mutex_ covers the knobs, the records and the set of nonces. The handlers hold
 * `this`, so the object has to outlive its routes on the provider.
 */
#include "provider/care_routes.h"

#include "common/crypto.h"
#include "common/encoding.h"

namespace velmo::test {
namespace {

std::optional<std::string> header_of(const httplib::Request& request, const char* name) {
  // A missing header stays distinct from one sent empty.
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

// Written independently of the program's writer: nlohmann's plain json keeps its members
// in a std::map, so its compact dump is the sorted form.
bool is_sorted_compact(const std::string& body) {
  try {
    // {"a":1,"b":2} passes; {"b":2,"a":1} fails on its order and {"a": 1} on its space. A repeated
    // member fails too, since the parsed form keeps only one of them.
    return nlohmann::json::parse(body).dump() == body;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

CareRoutes::CareRoutes(Provider& provider, std::shared_ptr<AgentApi> agents) : agents_(std::move(agents)) {
  provider.route("POST", "/api/agent/health",
                 [this](const httplib::Request& request, httplib::Response& response) { health(request, response); });
  provider.route("GET", "/api/desktop/v1/notifications", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++list_requests_;
    Json answer = Json::object();
    answer["notifications"] = items_;
    response.status = list_status_;
    response.set_content(list_status_ == 200 ? answer.dump() : R"({"error":"Refus."})", "application/json");
  });
  provider.route(
      "POST", "/api/desktop/v1/notifications", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        const auto body = parse_json_strict(request.body);
        if (body && body->contains("notificationId") && (*body)["notificationId"].is_string()) {
          read_marks_.push_back((*body)["notificationId"].get<std::string>());
        }
        response.status = read_status_;
        response.set_content(read_status_ == 200 ? R"({"ok":true})" : R"({"error":"Refus."})", "application/json");
      });
}

void CareRoutes::register_device_key(std::string public_key) {
  std::lock_guard lock(mutex_);
  device_key_ = std::move(public_key);
}

void CareRoutes::set_read_status(int status) {
  std::lock_guard lock(mutex_);
  read_status_ = status;
}

void CareRoutes::set_skew(std::chrono::milliseconds skew) {
  std::lock_guard lock(mutex_);
  skew_ = skew;
}

void CareRoutes::set_health_answer(HealthAnswerKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = std::move(knobs);
}

std::vector<ReceivedUpload> CareRoutes::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

void CareRoutes::set_notifications(Json items, int status) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  // Called without a status, this also puts the list back to 200 after an earlier refusal.
  list_status_ = status;
}

std::vector<std::string> CareRoutes::read_marks() const {
  std::lock_guard lock(mutex_);
  return read_marks_;
}

int CareRoutes::list_requests() const {
  std::lock_guard lock(mutex_);
  return list_requests_;
}

std::string CareRoutes::canonical_text(const std::string& timestamp, const std::string& nonce,
                                       const std::string& body) {
  return "POST\n/api/agent/health\n" + timestamp + "\n" + nonce + "\n" + crypto::sha256_hex(body);
}

std::string CareRoutes::health_answer(const HealthAnswerKnobs& knobs) {
  if (knobs.malformed) return "{\"ok\":true,";
  Json answer = Json::object();
  answer["ok"] = true;
  answer["schemaVersion"] = 1;
  answer["apiVersion"] = 1;
  answer["healthProtocol"] = 1;
  answer["environment"] = "production";
  if (knobs.cooldown) answer["policy"] = Json{{"notificationCooldownSeconds", *knobs.cooldown}};
  answer["alerts"] = knobs.alerts;
  // Applied after the fixed members so that it can replace any of them, and before the padding so
  // that the padded length takes it into account.
  if (knobs.contract_change) answer[knobs.contract_change->first] = knobs.contract_change->second;
  std::string text = answer.dump();
  if (knobs.answer_bytes) {
    // {"padding":"xx…", …}: the padding member fills the answer to its exact length.
    answer["padding"] = "";
    // Measured with the empty padding member already in place; each 'x' then adds one byte. With a
    // bare size of 150 and 200 asked for, 50 are added; a request at or below the bare size leaves
    // the text at that size.
    const std::size_t bare = answer.dump().size();
    if (*knobs.answer_bytes > bare) answer["padding"] = std::string(*knobs.answer_bytes - bare, 'x');
    text = answer.dump();
  }
  return text;
}

void CareRoutes::health(const httplib::Request& request, httplib::Response& response) {
  ReceivedUpload upload;
  upload.body = request.body;
  upload.timestamp = header_of(request, "x-agent-timestamp");
  upload.nonce = header_of(request, "x-agent-nonce");
  upload.signature = header_of(request, "x-agent-signature");
  upload.content_type = header_of(request, "content-type");
  upload.body_sorted = is_sorted_compact(request.body);
  std::optional<std::string> key;
  if (agents_) {
    const auto body = parse_json_strict(request.body);
    if (body && body->is_object() && body->contains("deviceId") && (*body)["deviceId"].is_string()) {
      // The key is looked up before mutex_ is taken, so the agent service is not called with this
      // object's lock held.
      key = agents_->device_key((*body)["deviceId"].get<std::string>());
    }
  }
  std::lock_guard lock(mutex_);
  // The enrolled device's own key comes first; the registered key serves only when no enrolled
  // device matched.
  if (!key) key = device_key_;
  // nonces_ persists across uploads, which is how a repeated nonce is recognised, so this call has
  // to stay under the lock.
  upload.refusal = signed_request_refusal(request, key ? &*key : nullptr, skew_, nonces_);
  upload.signature_valid = upload.refusal.empty();
  uploads_.push_back(upload);
  if (!upload.signature_valid) {
    response.status = 401;
    response.set_content(R"({"error":"Signature invalide."})", "application/json");
    return;
  }
  response.status = knobs_.status;
  if (knobs_.truncated) {
    const std::string answer = health_answer(knobs_);
    response.set_content_provider(answer.size(), "application/json",
                                  [answer](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // The first call sends half the announced bytes; the server
                                    // calls again with a nonzero offset, and false then drops the
                                    // connection.
                                    if (offset > 0) return false;  // the connection drops
                                    return sink.write(answer.data(), answer.size() / 2);
                                  });
    return;
  }
  response.set_content(health_answer(knobs_), "application/json");
}

}  // namespace velmo::test
