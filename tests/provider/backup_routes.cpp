/*
 * Plays the server side of a backup for tests, with failures ordered in advance through the knobs.
 * A client announces a file, gets an address back and PUTs the bytes to the second host or to the
 * fallback route; both end in receive, which records size and digest instead of the bytes.
 * Handlers run on server threads while the test reads the same state, so mutex_ guards knobs,
 * tickets and logs. The handlers hold `this`, so the object must stay alive as long as provider_
 * can call them.
 */
#include "provider/backup_routes.h"

#include <thread>

#include "common/crypto.h"
#include "common/url.h"

namespace velmo::test {
namespace {

constexpr const char* client_prefix = "/api/desktop/v1/client/sauvegarde";

void set_json(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

// An answer that announces its whole body, sends half of it and hangs up.
void cut_off(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  // The lambda owns a copy of `body` because the server calls it after the handler has returned.
  // For {"ok":true} the answer announces 11 bytes and sends 5, so the client is left with an
  // incomplete body.
  response.set_content_provider(body.size(), "application/json",
                                [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                  sink.write(body.data(), body.size() / 2);
                                  return false;  // the connection closes before the rest
                                });
}

// A refused announce or PUT, whole or cut off in the middle of its body.
void refuse(httplib::Response& response, const BackupKnobs& knobs, int status) {
  if (!knobs.refusal_body_cut) {
    set_json(response, status, knobs.refusal_body);
    return;
  }
  cut_off(response, status, knobs.refusal_body.empty() ? std::string(R"({"error":"coupé"})") : knobs.refusal_body);
}

// Yields the value or nothing, and each caller picks its own replacement for a bad body: JSON null
// in the announce and report logs, an empty batch for deletions.
std::optional<Json> json_of(const std::string& body) {
  auto value = parse_json_strict(body);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

BackupRoutes::BackupRoutes(Provider& provider) : provider_(provider), upload_host_(Provider::start()) {
  const std::string base = client_prefix;
  provider_.route("GET", base, [this](const httplib::Request&, httplib::Response& response) {
    const auto knobs = this->knobs();
    set_json(response, knobs.entitlement_status, to_json_text(knobs.entitlement));
  });
  provider_.route("POST", base, [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(json_of(request.body).value_or(Json(nullptr)));
    }
    set_json(response, 200, "{}");
  });
  provider_.route("POST", base + "/envoi", [this](const httplib::Request& request, httplib::Response& response) {
    announce(request, response);
  });
  provider_.route("PUT", base + "/fichier", [this](const httplib::Request& request, httplib::Response& response) {
    std::string key;
    for (const auto& [name, value] : form_urlencoded_parse(request.target.substr(request.target.find('?') + 1))) {
      if (name == "chemin") key = value;
    }
    receive(request, response, key, "fallback");
  });
  provider_.route("POST", base + "/supprimes", [this](const httplib::Request& request, httplib::Response& response) {
    const auto knobs = this->knobs();
    std::vector<std::string> batch;
    if (auto body = json_of(request.body); body && body->is_object() && body->contains("chemins")) {
      for (const auto& key : (*body)["chemins"]) batch.push_back(key.get<std::string>());
    }
    {
      std::lock_guard lock(mutex_);
      // Logged before the answer's status is applied, so a batch the client is told has failed
      // still shows up in deletion_batches().
      deletion_batches_.push_back(std::move(batch));
    }
    set_json(response, knobs.deletions_status, "{}");
  });
  if (upload_host_) {
    upload_host_->route("PUT", "/depot/*", [this](const httplib::Request& request, httplib::Response& response) {
      std::string key;
      {
        std::lock_guard lock(mutex_);
        // An address that was not announced finds no ticket and leaves the key empty; the PUT goes
        // on to receive all the same.
        if (auto found = tickets_.find(request.path); found != tickets_.end()) key = found->second;
      }
      receive(request, response, key, "upload-host");
    });
  }
}

BackupRoutes::~BackupRoutes() {
  // upload_host_ is declared before mutex_ and the logs, so it would be destroyed after them.
  // Stopping it here first keeps its handlers from running on members that are already gone.
  if (upload_host_) upload_host_->stop();
}

void BackupRoutes::set_knobs(BackupKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = std::move(knobs);
}

// Returns a copy, so a handler works from one consistent set even if the test changes the knobs
// meanwhile. It takes mutex_, which is not recursive, so call it before locking and not inside a
// locked block.
BackupKnobs BackupRoutes::knobs() const {
  std::lock_guard lock(mutex_);
  return knobs_;
}

std::string BackupRoutes::upload_origin() const { return upload_host_ ? upload_host_->origin() : std::string(); }

void BackupRoutes::announce(const httplib::Request& request, httplib::Response& response) {
  const auto knobs = this->knobs();
  auto body = json_of(request.body).value_or(Json(nullptr));
  std::string key = body.is_object() && body.contains("chemin") && body["chemin"].is_string()
                        ? body["chemin"].get<std::string>()
                        : std::string();
  std::string ticket;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal check, so refused announces appear in the log too and use up a
    // ticket: the first address is /depot/1, the next /depot/2.
    announces_.push_back(body);
    ticket = "/depot/" + std::to_string(++next_ticket_);
    tickets_[ticket] = key;
  }
  if (knobs.announce_status != 200) {
    refuse(response, knobs, knobs.announce_status);
    return;
  }
  switch (knobs.announce) {
    case AnnounceMode::UploadHost:
      set_json(response, 200, to_json_text(Json{{"url", upload_origin() + ticket}}));
      return;
    case AnnounceMode::Fallback:
      response.status = 200;
      return;
    case AnnounceMode::PlainHttp: {
      std::string origin = upload_origin();
      origin.replace(0, 5, "http");
      set_json(response, 200, to_json_text(Json{{"url", origin + ticket}}));
      return;
    }
    case AnnounceMode::NotAUrl:
      set_json(response, 200, R"({"url":"quelques mots"})");
      return;
  }
}

void BackupRoutes::receive(const httplib::Request& request, httplib::Response& response, const std::string& key,
                           const std::string& via) {
  const auto knobs = this->knobs();
  if (knobs.upload_delay.count() > 0 && !provider_.pause(knobs.upload_delay)) {
    response.status = 503;
    return;
  }
  if (knobs.upload_status < 200 || knobs.upload_status > 299) {
    refuse(response, knobs, knobs.upload_status);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Only accepted PUTs get here, and the record is made before the answer, so with
    // accepted_answer_cut the test sees a stored file while the client sees a broken reply.
    uploads_.push_back({key, request.body.size(), via, crypto::sha256_hex(request.body)});
  }
  if (knobs.accepted_answer_cut) {
    cut_off(response, knobs.upload_status, R"({"ok":true})");
    return;
  }
  response.status = knobs.upload_status;
}

std::vector<Json> BackupRoutes::announces() const {
  std::lock_guard lock(mutex_);
  return announces_;
}

std::vector<StoredUpload> BackupRoutes::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::vector<std::string>> BackupRoutes::deletion_batches() const {
  std::lock_guard lock(mutex_);
  return deletion_batches_;
}

std::vector<Json> BackupRoutes::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

// Tickets and their counter stay, so an address announced before the clear still leads to its key.
void BackupRoutes::clear_log() {
  std::lock_guard lock(mutex_);
  announces_.clear();
  uploads_.clear();
  deletion_batches_.clear();
  reports_.clear();
}

}  // namespace velmo::test
