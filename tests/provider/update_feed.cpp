/*
 * Plays the update server: it serves a release document that points at a signed archive, and the
 * archive itself. publish or serve_release chooses the release, and one knob at a time spoils a
 * single aspect of the document or of the transfer. The document is built and signed anew for each
 * request unless a fixed one is loaded. mutex_ guards the release, the knob and the byte count,
 * and is not held while a stream pauses.
 */
#include "provider/update_feed.h"

#include <fstream>
#include <sstream>

#include "common/encoding.h"

namespace velmo::test {
namespace {

constexpr std::string_view folder = "/downloads/velmo-dudadu/";
// One byte more than 128 MiB. It is announced as the length, while the body is made piece by piece
// and never held whole.
constexpr std::uint64_t oversized_announcement = 134'217'729;

// A file that cannot be opened reads as an empty string.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

UpdateFeed::UpdateFeed(Provider& provider, TestSigningKey key, std::string bundle_identifier)
    : provider_(provider), key_(std::move(key)), bundle_identifier_(std::move(bundle_identifier)) {
  provider_.route(
      "GET", std::string(folder) + "latest.json",
      [this](const httplib::Request& request, httplib::Response& response) { serve_document(request, response); });
  provider_.route(
      "GET", std::string(folder) + "*",
      [this](const httplib::Request& request, httplib::Response& response) { serve_archive(request, response); });
  // The target of the Redirect knob. It serves the real document, so a client that follows the
  // redirect does get a usable answer.
  provider_.route("GET", "/elsewhere/latest.json", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(to_json_text(release_document()), "application/json");
  });
}

void UpdateFeed::publish(std::string version, std::string archive) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
  archive_ = std::move(archive);
  archive_name_ = "velmo-dudadu-" + version_ + "-linux-x86_64.app.tar.gz";
  // Without this a document loaded earlier by serve_release would go on hiding the version
  // published here.
  fixed_document_.reset();
}

void UpdateFeed::serve_release(const std::filesystem::path& document, const std::filesystem::path& archive) {
  auto parsed = parse_json_strict(read_whole(document));
  std::lock_guard lock(mutex_);
  // version_ keeps its old value, which does no harm: release_document returns the fixed document
  // before it looks at version_.
  fixed_document_ = parsed.value();
  archive_ = read_whole(archive);
  archive_name_ = archive.filename().string();
}

void UpdateFeed::set_knob(FeedKnob knob) {
  std::lock_guard lock(mutex_);
  knob_ = knob;
}

std::string UpdateFeed::archive_path() const {
  std::lock_guard lock(mutex_);
  return std::string(folder) + archive_name_;
}

Json UpdateFeed::release_document() const {
  std::lock_guard lock(mutex_);
  // A fixed document goes out as it is, so the knobs below do not touch it; those that act in the
  // serving methods still apply.
  if (fixed_document_) return *fixed_document_;
  const std::string host = "127.0.0.1:" + std::to_string(provider_.port());
  const std::string path = std::string(folder) + archive_name_;
  std::string url = "https://" + host + path;
  std::string signed_version = version_;
  std::string signature;
  switch (knob_) {
    case FeedKnob::ForeignHost:
      url = "https://localhost:" + std::to_string(provider_.port()) + path;
      break;
    case FeedKnob::OtherPort:
      url = "https://127.0.0.1:" + std::to_string(provider_.port() + 1) + path;
      break;
    case FeedKnob::PlainHttp:
      url = "http://" + host + path;
      break;
    case FeedKnob::Query:
      url += "?canal=beta";
      break;
    case FeedKnob::Fragment:
      url += "#beta";
      break;
    case FeedKnob::UserInfo:
      url = "https://velmo@" + host + path;
      break;
    case FeedKnob::Percent:
      url = "https://" + host + std::string(folder) + "%2e%2e/" + archive_name_;
      break;
    case FeedKnob::DotDot:
      url = "https://" + host + std::string(folder) + "beta/../" + archive_name_;
      break;
    case FeedKnob::OutsideFolder:
      url = "https://" + host + "/downloads/" + archive_name_;
      break;
    case FeedKnob::WrongSuffix:
      url = "https://" + host + std::string(folder) + "velmo-dudadu-" + version_ + ".zip";
      break;
    case FeedKnob::OtherVersion:
      // Only the signed comment changes. The document goes on naming version_, so the two
      // disagree.
      signed_version = "9.9.9";
      break;
    default:
      break;
  }
  // For version 1.2.0 this gives "version:1.2.0", a tab, then
  // "file:velmo-dudadu-1.2.0-linux-x86_64.app.tar.gz".
  const std::string comment = "version:" + signed_version + "\tfile:" + archive_name_;
  if (knob_ == FeedKnob::WrongKeyId) {
    signature = key_.sign(archive_, comment, std::string(8, '\x5a'));
  } else if (knob_ == FeedKnob::OtherKey) {
    // A key made on the spot signs the right archive and comment, so only the key is wrong.
    signature = TestSigningKey::generate().sign(archive_, comment);
  } else {
    signature = key_.sign(archive_, comment);
  }

  Json document = Json::object();
  document["version"] = version_;
  document["notes"] = "Corrections et améliorations.";
  document["pub_date"] = "2024-05-02T08:00:00Z";
  document["platforms"] = Json::object();
  if (knob_ != FeedKnob::NoUpdate) {
    document["platforms"]["linux-x86_64"] = {{"signature", base64_encode(signature)}, {"url", url}};
  }
  // Present under every knob, so NoUpdate means a document without the Linux entry, not an empty
  // platform list.
  document["platforms"]["darwin-x86_64"] = {{"signature", "x"}, {"url", "https://" + host + "/mac.app.tar.gz"}};
  document["environment"] = knob_ == FeedKnob::WrongEnvironment ? "staging" : "production";
  if (knob_ == FeedKnob::WrongIdentifier) document["identifier"] = "fr.autre.application";
  if (knob_ != FeedKnob::NoIdentifier && knob_ != FeedKnob::WrongIdentifier)
    document["identifier"] = bundle_identifier_;
  return document;
}

int UpdateFeed::archive_requests() const {
  int count = 0;
  for (const auto& request : provider_.requests()) {
    // The log's path has no query, so a request for an address with "?canal=beta" still counts.
    if (request.path.starts_with(folder) && request.path != std::string(folder) + "latest.json") ++count;
  }
  return count;
}

std::uint64_t UpdateFeed::archive_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void UpdateFeed::serve_document(const httplib::Request&, httplib::Response& response) {
  FeedKnob knob;
  {
    std::lock_guard lock(mutex_);
    // The lock ends with this block because release_document takes mutex_ itself.
    knob = knob_;
  }
  if (knob == FeedKnob::ServerError) {
    response.status = 500;
    response.set_content(R"({"error":"Indisponible."})", "application/json");
    return;
  }
  if (knob == FeedKnob::Redirect) {
    response.status = 302;
    response.set_header("Location", "/elsewhere/latest.json");
    return;
  }
  response.set_content(to_json_text(release_document()), "application/json");
}

void UpdateFeed::serve_archive(const httplib::Request&, httplib::Response& response) {
  std::string body;
  FeedKnob knob;
  {
    std::lock_guard lock(mutex_);
    body = archive_;
    knob = knob_;
  }
  // Flips one bit in the middle of a copy. The length stays right and the signature, made over
  // archive_, no longer matches.
  if (knob == FeedKnob::TamperedByte && !body.empty()) body[body.size() / 2] ^= 0x01;
  if (knob != FeedKnob::Oversized && knob != FeedKnob::SlowDownload) {
    {
      std::lock_guard lock(mutex_);
      sent_ += body.size();
    }
    response.set_content(body, "application/octet-stream");
    return;
  }
  const bool oversized = knob == FeedKnob::Oversized;
  const std::uint64_t total = oversized ? oversized_announcement : body.size();
  const std::size_t piece = oversized ? 16 * 1024 : 1024;
  // The content provider runs after this handler has returned, so it shares ownership of the bytes
  // instead of pointing at the local body.
  auto shared = std::make_shared<std::string>(oversized ? std::string(piece, 'v') : body);
  response.set_content_provider(
      static_cast<std::size_t>(total), "application/octet-stream",
      [this, shared, total, piece, oversized](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (!provider_.pause(std::chrono::milliseconds(oversized ? 5 : 50))) return false;
        // In a slow download a 2,500-byte archive goes out as 1,024, 1,024 and 452 bytes, with a
        // 50 ms pause before each.
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - offset));
        // The oversized body sends the same 16 KiB buffer each time, since offset soon runs past
        // its end; a slow download walks through the real archive.
        const char* from = oversized ? shared->data() : shared->data() + offset;
        if (!sink.write(from, size)) return false;
        std::lock_guard lock(mutex_);
        // Counted only after a successful write, so a client that hangs up early leaves a count
        // below total.
        sent_ += size;
        return true;
      });
}

}  // namespace velmo::test
