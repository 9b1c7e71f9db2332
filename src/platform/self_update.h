// The self-update plugin: reads the release document of the update feed, downloads the
// offered archive and verifies its signature under the one key the program was built
// with, puts a verified archive in place of the running installation and restarts the
// program from it. Every call but `restart` blocks: callers run them on the blocking side.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmo::platform {

// An update that the feed offers for this build's platform.
struct UpdateOffer {
  std::string version;       // as the release document writes it
  std::string download_url;  // as the release document writes it
  std::string signature;     // the platform entry's "signature": base64 of a minisign signature file
  Json release;              // the whole release document
};

enum class UpdateErrorKind {
  Endpoint,   // a feed address the plugin does not take (not an https URL)
  Updater,    // the updater could not be built
  Network,    // no answer, time limit, TLS
  Http,       // an answer other than the expected one (redirects included)
  Document,   // the release document is not one the plugin can read
  TooLarge,   // more bytes than allowed
  Abandoned,  // the caller's progress callback or stop request ended the transfer
  Signature,  // the archive's signature does not verify under the built-in key
  Install,    // the archive could not be put in place of the installation
  // The installation folder is not one an update may replace (nothing was touched):
  NoManifest,       // it holds no record of what the release installed (an older layout)
  DamagedManifest,  // that record cannot be read
  ForeignEntries,   // it holds something the record does not list (a user's file or folder)
  Restart,          // the installed program could not be started
};

// The detail is technical (for logs and tests); the program shows its own French texts.
struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Network;
  std::string detail;
};

struct UpdaterOptions {
  std::vector<std::string> endpoints;             // feed addresses, tried in order
  std::chrono::milliseconds feed_timeout{20000};  // the whole feed request
  bool follow_redirects = false;
};

struct DownloadOptions {
  std::chrono::milliseconds timeout{180000};  // the whole download
  // Told the length of each received piece (0 once the head is in) and the announced total
  // length when there is one; false abandons the download.
  std::function<bool(std::uint64_t piece, std::optional<std::uint64_t> announced_total)> on_progress;
  std::stop_token stop;  // a stop request abandons the download
};

// One configured updater: the feed request and the download.
class Updater {
 public:
  virtual ~Updater() = default;
  // The offered update, or nothing when the feed has no entry for this platform.
  virtual std::expected<std::optional<UpdateOffer>, UpdateError> check() = 0;
  // The archive bytes, once their signature has verified under the built-in key and names
  // the offered version.
  virtual std::expected<std::string, UpdateError> download(const UpdateOffer& offer,
                                                           const DownloadOptions& options) = 0;
};

class SelfUpdate {
 public:
  virtual ~SelfUpdate() = default;

  // Endpoint when an endpoint is refused, Updater when the updater cannot be built.
  virtual std::expected<std::unique_ptr<Updater>, UpdateError> updater(const UpdaterOptions& options) = 0;

  // Puts the verified archive of `offer` in place of the running installation, replacing
  // only what the previous release installed: an installation folder that holds anything
  // else is refused before anything is unpacked. A failure leaves the running installation
  // as it was.
  virtual std::expected<void, UpdateError> install(const UpdateOffer& offer, std::string_view archive) = 0;

  // Replaces this process with the installed program. Answers only when that failed.
  virtual std::expected<void, UpdateError> restart() = 0;

  // Removes what an installation cut short (a killed process) left beside the running
  // installation: a partly unpacked update, or the previous installation moved aside.
  virtual void remove_leftovers() = 0;
};

}  // namespace velmo::platform
