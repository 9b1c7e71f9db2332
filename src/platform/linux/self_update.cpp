/*
 * Looks for a release in a list of feeds, downloads and verifies its archive, exchanges the
 * installation folder for the unpacked one and replaces the running process with the new program.
 * An UpdateOffer goes from check to download, which returns the archive's bytes once their
 * minisign signature has been verified. install does not verify them again, so it must be given
 * exactly what download returned. It works in a staging folder and leaves the installation alone
 * until the final swap, after which restart finds the new program at the old path. Failures travel
 * as UpdateError values whose kind names the stage that refused.
 */
#include "platform/linux/self_update.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/encoding.h"
#include "common/http.h"
#include "platform/linux/update_archive.h"
#include "platform/minisign.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

UpdateError failure(UpdateErrorKind kind, std::string detail) { return UpdateError{kind, std::move(detail)}; }

// The whole header value has to be one number: "1048576" is accepted, while "12 " or "12, 12"
// stops the parser before the end and a number beyond 64 bits sets ec, and both count as no
// length. The result goes to the progress callback as the total and limits nothing; the client's
// max_body_bytes does that.
std::optional<std::uint64_t> announced_length(const http::Response& head) {
  const auto text = head.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Keeps apart the two kinds that say something other than a bad connection: too large, and stopped
// on request. Every other kind becomes Network.
UpdateError transfer_failure(const http::Error& error) {
  if (error.kind == http::ErrorKind::TooLarge) return failure(UpdateErrorKind::TooLarge, error.message);
  if (error.kind == http::ErrorKind::Aborted) return failure(UpdateErrorKind::Abandoned, error.message);
  return failure(UpdateErrorKind::Network, error.message);
}

// The version stands at the release's top level and holds for all platforms, url and signature
// belong to this platform's entry. The caller has already made sure that release is an object.
// Each member is tested with contains before it is read, because both values are const and a
// missing member cannot be created by the lookup.
std::expected<UpdateOffer, UpdateError> read_offer(const Json& release, const Json& entry) {
  const auto* version = release.contains("version") ? &release["version"] : nullptr;
  if (version == nullptr || !version->is_string())
    return std::unexpected(failure(UpdateErrorKind::Document, "no version"));
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string()) {
    return std::unexpected(failure(UpdateErrorKind::Document, "platform entry without url or signature"));
  }
  return UpdateOffer{version->get<std::string>(), entry["url"].get<std::string>(),
                     entry["signature"].get<std::string>(), release};
}

// The signature of `offer`, checked for form and version before anything is downloaded.
std::expected<minisign::Signature, UpdateError> offered_signature(const UpdateOffer& offer) {
  // The offer carries the text of a whole minisign signature file wrapped in base64, so it is
  // unwrapped first and parsed second.
  const auto file = base64_decode(offer.signature);
  if (!file) return std::unexpected(failure(UpdateErrorKind::Signature, "signature is not base64"));
  auto signature = minisign::parse_signature(*file);
  if (!signature) return std::unexpected(failure(UpdateErrorKind::Signature, signature.error()));
  // Ties the signature to the version the feed announces: a signature made for 1.2 is refused when
  // the feed offers it as 1.3. This compares texts; whether the signature fits the archive is
  // decided by verify at the end of download.
  if (!minisign::names_version(signature->trusted_comment, offer.version)) {
    return std::unexpected(failure(UpdateErrorKind::Signature, "trusted comment does not name the offered version"));
  }
  return std::move(*signature);
}

// Has its own copy of the settings, so it does not depend on how long the LinuxSelfUpdate that
// made it lives. No connection is kept between calls: each request gets a new client.
class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(const LinuxSelfUpdateSettings& settings, UpdaterOptions options)
      : settings_(settings), options_(std::move(options)) {}

  // The first endpoint that gives a valid answer decides, and "no update" is such an answer, since
  // the test looks at the expected and not at the optional inside. If the first of three endpoints
  // fails and the second answers 204, the result is an empty offer and the third is not asked.
  // When all fail, the last one's error is returned.
  std::expected<std::optional<UpdateOffer>, UpdateError> check() override {
    UpdateError last = failure(UpdateErrorKind::Network, "no endpoint");
    for (const auto& endpoint : options_.endpoints) {
      auto offer = check_one(endpoint);
      if (offer) return offer;
      last = std::move(offer.error());
    }
    return std::unexpected(std::move(last));
  }

  std::expected<std::string, UpdateError> download(const UpdateOffer& offer, const DownloadOptions& options) override {
    // Key and signature are parsed before a client exists, so an offer that could not be verified
    // anyway costs no transfer.
    const auto key = minisign::parse_public_key(settings_.public_key);
    if (!key) return std::unexpected(failure(UpdateErrorKind::Signature, "built-in key: " + key.error()));
    auto signature = offered_signature(offer);
    if (!signature) return std::unexpected(std::move(signature.error()));

    auto client = make_client(options.timeout, settings_.max_archive_bytes);
    if (!client) return std::unexpected(std::move(client.error()));

    std::string archive;
    std::optional<std::uint64_t> total;
    bool abandoned = false;
    http::Request request;
    request.url = offer.download_url;
    request.headers = {{"accept", "application/octet-stream"}};
    request.stop = options.stop;
    // Runs before any of the body is kept. The progress call with 0 bytes lets the caller refuse
    // on the announced length alone. A status other than 200 stops the transfer too but leaves
    // abandoned unset, so it is not mistaken for the caller's refusal.
    request.on_head = [&](const http::Response& head) {
      if (head.status != 200) return false;
      total = announced_length(head);
      if (options.on_progress && !options.on_progress(0, total)) abandoned = true;
      return !abandoned;
    };
    request.on_body = [&](std::string_view piece) {
      // The callback gets the size of this piece, not a running sum: two pieces of 4096 bytes are
      // reported as 4096 and 4096. A refused piece is not appended.
      if (options.on_progress && !options.on_progress(piece.size(), total)) {
        abandoned = true;
        return false;
      }
      archive.append(piece);
      return true;
    };
    auto response = client->send(request);
    // Looked at before the response, because a transfer stopped by a callback may come back as an
    // error too and would then be reported under another kind.
    if (abandoned) return std::unexpected(failure(UpdateErrorKind::Abandoned, "size limit"));
    if (!response) return std::unexpected(transfer_failure(response.error()));
    if (response->status != 200) {
      return std::unexpected(failure(UpdateErrorKind::Http, "HTTP " + std::to_string(response->status)));
    }
    // The signature covers the complete archive, so it is checked once all bytes are in memory;
    // until then nothing is handed to the caller or written to disk.
    if (auto verified = minisign::verify(*key, *signature, archive); !verified) {
      return std::unexpected(failure(UpdateErrorKind::Signature, verified.error()));
    }
    return archive;
  }

 private:
  std::expected<http::Client, UpdateError> make_client(std::chrono::milliseconds timeout,
                                                       std::uint64_t max_bytes) const {
    // The timeout covers the whole transfer, and max_bytes differs by use: the small feed limit
    // for a release document, the archive limit for a download.
    http::Settings client_settings;
    client_settings.total_timeout = timeout;
    client_settings.follow_redirects = options_.follow_redirects;
    client_settings.max_body_bytes = max_bytes;
    auto client = http::Client::create(client_settings);
    if (!client) return std::unexpected(failure(UpdateErrorKind::Network, client.error()));
    return std::move(*client);
  }

  std::expected<std::optional<UpdateOffer>, UpdateError> check_one(const std::string& endpoint) {
    auto client = make_client(options_.feed_timeout, settings_.max_feed_bytes);
    if (!client) return std::unexpected(std::move(client.error()));
    http::Request request;
    request.url = endpoint;
    request.headers = {{"accept", "application/json"}};
    auto response = client->send(request);
    if (!response) return std::unexpected(transfer_failure(response.error()));
    // 204 is the feed's way of saying there is nothing to offer: an empty optional, not an error,
    // which also ends the search in check.
    if (response->status == 204) return std::optional<UpdateOffer>();
    if (response->status != 200) {
      return std::unexpected(failure(UpdateErrorKind::Http, "HTTP " + std::to_string(response->status)));
    }
    auto release = parse_json_strict(response->body);
    if (!release || !release->is_object())
      return std::unexpected(failure(UpdateErrorKind::Document, "not a JSON object"));
    const auto platforms = release->find("platforms");
    if (platforms == release->end() || !platforms->is_object()) {
      return std::unexpected(failure(UpdateErrorKind::Document, "no platforms"));
    }
    const auto entry = platforms->find(settings_.platform_key);
    // A release that was not built for this platform is a normal "no update". An entry that exists
    // but is malformed is an error instead, and check goes on to the next endpoint.
    if (entry == platforms->end()) return std::optional<UpdateOffer>();
    auto offer = read_offer(*release, *entry);
    if (!offer) return std::unexpected(std::move(offer.error()));
    return std::optional<UpdateOffer>(std::move(*offer));
  }

  LinuxSelfUpdateSettings settings_;
  UpdaterOptions options_;
};

bool is_https_url(std::string_view address) { return address.starts_with("https://") && address.size() > 8; }

// The switch has no default, so a compiler can point out a fault added later. ForeignEntries
// leaves it by break and is reported by the last line.
UpdateError layout_failure(const LayoutError& error) {
  switch (error.fault) {
    case LayoutFault::NoManifest:
      return failure(UpdateErrorKind::NoManifest, error.detail);
    case LayoutFault::DamagedManifest:
      return failure(UpdateErrorKind::DamagedManifest, error.detail);
    case LayoutFault::ForeignEntries:
      break;
  }
  return failure(UpdateErrorKind::ForeignEntries, error.detail);
}

// lstat does not follow links, so a symbolic link to a program elsewhere does not count. Of the
// execute bits the owner's is the one that matters.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

// The archive's one folder, the new installation, inside the staging folder.
std::expected<fs::path, std::string> staged_installation(const fs::path& staging, const std::string& name) {
  std::error_code error;
  std::vector<fs::path> top;
  for (fs::directory_iterator entries(staging, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    top.push_back(entries->path());
  }
  // A failed read ends the loop just as the end of the folder does, so the error has to be tested
  // before the list is believed.
  if (error) return std::unexpected("staging folder: " + error.message());
  const fs::path folder = staging / name;
  struct stat info {};
  // The count is tested first, so front is not reached for an empty archive. A second entry beside
  // the folder, another name, or a link in the folder's place is refused.
  if (top.size() != 1 || top.front() != folder || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected("archive does not hold the one folder " + name);
  }
  return folder;
}

}  // namespace

LinuxSelfUpdate::LinuxSelfUpdate(LinuxSelfUpdateSettings settings) : settings_(std::move(settings)) {
  // An empty function is replaced here, so restart can call exec without a test.
  if (!settings_.exec) settings_.exec = exec_program;
}

std::expected<std::unique_ptr<Updater>, UpdateError> LinuxSelfUpdate::updater(const UpdaterOptions& options) {
  if (options.endpoints.empty()) return std::unexpected(failure(UpdateErrorKind::Endpoint, "no endpoint"));
  // One endpoint that is not https refuses the whole list, before any request is made.
  for (const auto& endpoint : options.endpoints) {
    if (!is_https_url(endpoint)) return std::unexpected(failure(UpdateErrorKind::Endpoint, "endpoint is not https"));
  }
  return std::make_unique<LinuxUpdater>(settings_, options);
}

// The steps run from harmless to final: up to the swap they write to the staging folder alone, so
// a failure on the way leaves the installation as it was. The offer itself is not used.
std::expected<void, UpdateError> LinuxSelfUpdate::install(const UpdateOffer&, std::string_view archive) {
  const fs::path installed = settings_.install_folder;
  if (installed.empty() || !installed.is_absolute()) {
    return std::unexpected(failure(UpdateErrorKind::Install, "no installation folder"));
  }
  // Whatever the release did not install is the user's: a folder that holds any of it is
  // not replaced, and nothing is unpacked beside it.
  if (auto ours = check_installed_layout(installed, settings_.manifest_name); !ours) {
    return std::unexpected(layout_failure(ours.error()));
  }
  auto staging = make_staging_folder(installed);
  if (!staging) return std::unexpected(failure(UpdateErrorKind::Install, staging.error()));
  // Every return after this point has to call it first, or the staging folder stays until
  // remove_leftovers runs. Its own errors are dropped so that they do not hide the failure being
  // reported.
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  };
  if (auto extracted = extract_update_archive(archive, *staging); !extracted) {
    discard();
    return std::unexpected(failure(UpdateErrorKind::Install, extracted.error()));
  }
  auto staged = staged_installation(*staging, settings_.archive_folder);
  if (!staged) {
    discard();
    return std::unexpected(failure(UpdateErrorKind::Install, staged.error()));
  }
  // An archive without the program would leave nothing to restart, one whose manifest does
  // not list its content an installation that no later update could replace.
  if (!is_executable_file(*staged / settings_.executable_name)) {
    discard();
    return std::unexpected(failure(UpdateErrorKind::Install, "archive holds no program"));
  }
  if (auto listed = check_installed_layout(*staged, settings_.manifest_name); !listed) {
    discard();
    return std::unexpected(failure(UpdateErrorKind::Install, "archive's manifest: " + listed.error().detail));
  }
  // Asked again just before the exchange: a file the user put there meanwhile stays.
  std::optional<UpdateError> refused;
  // swap_installation passes failures on as plain text, which would lose their kind. The callback
  // therefore also stores the full error in refused, and a folder that has gained a user's file in
  // the meantime is reported as ForeignEntries rather than as Install.
  const auto still_ours = [&]() -> std::expected<void, std::string> {
    auto ours = check_installed_layout(installed, settings_.manifest_name);
    if (ours) return {};
    refused = layout_failure(ours.error());
    return std::unexpected(refused->detail);
  };
  if (auto swapped = swap_installation(*staged, installed, still_ours); !swapped) {
    discard();
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(failure(UpdateErrorKind::Install, swapped.error()));
  }
  discard();  // now holds nothing: the previous installation went with the swap
  return {};
}

// Comes back only when exec did, so the result is an error whenever there is one. On success no
// destructor of this process runs; whatever must be saved has to be saved before the call. The
// path comes first in argv, as programs expect.
std::expected<void, UpdateError> LinuxSelfUpdate::restart() {
  const fs::path executable = settings_.install_folder / settings_.executable_name;
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), settings_.restart_arguments.begin(), settings_.restart_arguments.end());
  return std::unexpected(failure(UpdateErrorKind::Restart, settings_.exec(executable, argv)));
}

// Must not run while an install is under way for the same folder: that staging folder carries the
// prefix too and would be deleted.
void LinuxSelfUpdate::remove_leftovers() {
  const fs::path installed = settings_.install_folder;
  // A path with a closing slash, such as "/opt/app/", has an empty filename and itself without the
  // slash as parent, so the search would run inside the installation with a prefix lacking its
  // name.
  if (installed.empty() || !installed.is_absolute() || installed.filename().empty()) return;
  // The staging folders are ".<name>.update-XXXXXX", the old installation moved aside
  // the same name with ".previous": nothing else beside the installation starts so.
  const std::string prefix = "." + installed.filename().string() + std::string(staging_infix);
  std::error_code error;
  fs::directory_iterator entries(installed.parent_path(), error);
  if (error) return;
  // Names are collected first and removed afterwards, since what an iterator reports about a
  // folder that is changing under it is unspecified.
  std::vector<fs::path> leftovers;
  for (const auto& entry : entries) {
    if (entry.path().filename().string().starts_with(prefix)) leftovers.push_back(entry.path());
  }
  for (const auto& leftover : leftovers) {
    std::error_code ignored;
    fs::remove_all(leftover, ignored);
  }
}

std::vector<std::string> update_restart_arguments(const std::vector<std::string>& launch_arguments) {
  std::vector<std::string> kept;
  // Starts at 1 to leave out the program's path. {"app", "--relaunch-after", "4711", "--hidden"}
  // becomes {"--hidden"}. When the option stands last without a number, the extra step just ends
  // the loop.
  for (std::size_t i = 1; i < launch_arguments.size(); ++i) {
    if (launch_arguments[i] == "--relaunch-after") {
      ++i;  // and its number
      continue;
    }
    kept.push_back(launch_arguments[i]);
  }
  return kept;
}

// Returns only on failure, and the process then goes on with its descriptors still open but marked
// close-on-exec, and with no signal blocked in the calling thread.
std::string exec_program(const fs::path& executable, const std::vector<std::string>& argv) {
  // execv wants writable, null-terminated strings. The pointers refer into this copy, so it must
  // not change once they are taken.
  std::vector<std::string> texts = argv;
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  // execv discards the stdio buffers with the rest of the memory; output not flushed here would be
  // lost.
  std::fflush(nullptr);
  // Nothing this process opened (the single-instance socket, the journal) may outlive it in
  // the new program, whoever forgot to mark it close-on-exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The calling thread's signal mask would carry over into the new program.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(executable.c_str(), pointers.data());
  return std::string("execv: ") + std::strerror(errno);
}

}  // namespace velmo::platform
