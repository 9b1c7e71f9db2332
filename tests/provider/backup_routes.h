// The backup endpoints of the local provider: the entitlement and the run report, the
// announce, the upload to an announced address on a second loopback HTTPS host (its own
// port, same test authority) or to the fallback address, and the deleted-file reports,
// each with the knobs a test needs to make it fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "provider/provider.h"

namespace velmo::test {

enum class AnnounceMode {
  UploadHost,  // {"url": an https address on the second host}
  Fallback,    // an empty 200 answer: the bytes go to ".../sauvegarde/fichier"
  PlainHttp,   // {"url": "http://127.0.0.1:<second port>/..."}
  NotAUrl,     // {"url": "quelques mots"}
};

struct BackupKnobs {
  Json entitlement = {{"allowed", true}, {"used", 0}, {"quota", 1'000'000'000}};
  int entitlement_status = 200;
  AnnounceMode announce = AnnounceMode::UploadHost;
  int announce_status = 200;      // any other status answers with `refusal_body`
  int upload_status = 200;        // the PUT, on either address
  std::string refusal_body;       // body of a refused announce or PUT
  bool refusal_body_cut = false;  // the refusal announces its whole body, sends half and hangs up
  int deletions_status = 200;
  std::chrono::milliseconds upload_delay{0};
  // An accepted PUT's answer announces its body ({"ok":true}), sends half and hangs up.
  bool accepted_answer_cut = false;
};

struct StoredUpload {
  std::string key;
  std::uint64_t size = 0;
  std::string via;  // "upload-host" or "fallback"
  std::string sha256_hex;
};

class BackupRoutes {
 public:
  // Routes the endpoints on `provider` and starts the second host; the second host stops
  // with this object.
  explicit BackupRoutes(Provider& provider);
  ~BackupRoutes();

  void set_knobs(BackupKnobs knobs);
  BackupKnobs knobs() const;

  std::string upload_origin() const;
  Provider& upload_host() { return *upload_host_; }

  std::vector<Json> announces() const;
  std::vector<StoredUpload> uploads() const;
  std::vector<std::vector<std::string>> deletion_batches() const;
  std::vector<Json> reports() const;
  void clear_log();

 private:
  void announce(const httplib::Request& request, httplib::Response& response);
  void receive(const httplib::Request& request, httplib::Response& response, const std::string& key,
               const std::string& via);

  Provider& provider_;
  std::unique_ptr<Provider> upload_host_;
  mutable std::mutex mutex_;
  BackupKnobs knobs_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::string, std::string> tickets_;  // upload path -> key
  std::vector<Json> announces_;
  std::vector<StoredUpload> uploads_;
  std::vector<std::vector<std::string>> deletion_batches_;
  std::vector<Json> reports_;
};

}  // namespace velmo::test
