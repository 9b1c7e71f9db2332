// The update feed of the local provider: the release document
// "/downloads/velmo-dudadu/latest.json" and its archive, signed with a test key, with a knob
// for each way a feed can go wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "provider/minisign_signer.h"
#include "provider/provider.h"

namespace velmo::test {

enum class FeedKnob {
  None,
  NoUpdate,          // the document has no entry for this platform
  ServerError,       // the feed answers 500
  Redirect,          // the feed answers 302 to a good document elsewhere
  WrongEnvironment,  // "environment": "staging"
  NoIdentifier,      // no "identifier"
  WrongIdentifier,   // another application's identifier
  ForeignHost,       // the archive on "localhost" instead of the feed's host
  OtherPort,         // the archive on another port of the same host
  PlainHttp,         // the archive over http
  Query,             // the archive address carries a query
  Fragment,          // the archive address carries a fragment
  UserInfo,          // the archive address carries a user name
  Percent,           // "%2e%2e" in the archive path
  DotDot,            // "/../" in the archive path
  OutsideFolder,     // the archive outside "/downloads/velmo-dudadu/"
  WrongSuffix,       // the archive ends in ".zip"
  Oversized,         // the archive announces 134,217,729 bytes
  TamperedByte,      // one archive byte changed after signing
  WrongKeyId,        // signed by the key under another key id
  OtherKey,          // signed by another key
  OtherVersion,      // the trusted comment names another version
  SlowDownload,      // the archive trickles out (1 KiB every 50 ms)
};

class UpdateFeed {
 public:
  // Routes the feed on `provider`; `key` signs what `publish` offers.
  UpdateFeed(Provider& provider, TestSigningKey key, std::string bundle_identifier);

  // Offers `archive` as version `version`.
  void publish(std::string version, std::string archive);
  // Serves a release made elsewhere (the release script): its document and archive files,
  // the archive under its own name in the feed's folder.
  void serve_release(const std::filesystem::path& document, const std::filesystem::path& archive);
  void set_knob(FeedKnob knob);

  // The document as it is served now.
  Json release_document() const;
  std::string archive_path() const;
  // Requests for anything in the feed's folder but the document.
  int archive_requests() const;
  // Archive bytes handed to connections so far.
  std::uint64_t archive_bytes_sent() const;

 private:
  void serve_document(const httplib::Request& request, httplib::Response& response);
  void serve_archive(const httplib::Request& request, httplib::Response& response);

  Provider& provider_;
  TestSigningKey key_;
  std::string bundle_identifier_;
  mutable std::mutex mutex_;
  FeedKnob knob_ = FeedKnob::None;
  std::string version_ = "0.5.4";
  std::string archive_;
  std::optional<Json> fixed_document_;
  std::string archive_name_;
  std::uint64_t sent_ = 0;
};

}  // namespace velmo::test
