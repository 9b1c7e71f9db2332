#include "backup/backup_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/desktop_api.h"
#include "common/url.h"

namespace velmo::backup {
namespace {

constexpr std::chrono::seconds json_request_limit{60};

Json parsed_or_null(const std::string& body) {
  if (body.empty()) return nullptr;
  auto value = parse_json_strict(body);
  return value ? std::move(*value) : Json(nullptr);
}

bool successful(std::uint16_t status) { return status >= 200 && status <= 299; }

// Opens the walked file for streaming: no link followed, no wait on a pipe or device, and
// it must still be a regular file of the size the announce gave.
std::expected<http::FileBody, UploadFailure> open_walked_file(const BackupFile& file) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(UploadFailure{UploadFailure::Kind::Unreadable, {}});
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(UploadFailure{UploadFailure::Kind::Unreadable, {}});
  }
  if (static_cast<std::uint64_t>(status.st_size) != file.size) {
    ::close(fd);
    return std::unexpected(UploadFailure{UploadFailure::Kind::Failed, {}});
  }
  // Reads of a regular file never wait for a writer; blocking mode again for plain reads.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return http::FileBody::adopt(fd, file.size);
}

}  // namespace

std::expected<http::Client, std::string> build_backup_client() {
  http::Settings settings;
  settings.connect_timeout = http::Milliseconds(10'000);
  settings.total_timeout.reset();
  settings.follow_redirects = false;
  settings.max_body_bytes = backup_answer_limit;
  return http::Client::create(settings);
}

std::expected<ClientAnswer, UploadFailure> post_client_request(std::string_view path, const http::Client& client,
                                                               const auth::SessionAccess& session, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = auth::desktop_api_url(session.origin, "client/" + std::string(path));
  auth::add_desktop_headers(request, session.token);
  auth::set_json_body(request, to_json_text(body));
  request.total_timeout = json_request_limit;
  auto sent = client.send(request);
  if (!sent) {
    // An answer that came but could not be read whole reads as null.
    if (sent.error().status) return ClientAnswer{*sent.error().status, nullptr};
    return std::unexpected(UploadFailure{UploadFailure::Kind::Transient, {}});
  }
  return ClientAnswer{sent->status, parsed_or_null(sent->body)};
}

UploadFailure upload_status_error(std::uint16_t status, const Json& answer) {
  if (status == 401) return {UploadFailure::Kind::Auth, {}};
  if (status == 402 || status == 413) {
    if (answer.is_object()) {
      if (auto found = answer.find("error"); found != answer.end() && found->is_string()) {
        return {UploadFailure::Kind::Refused, found->get<std::string>()};
      }
    }
    return {UploadFailure::Kind::Refused, std::string(refused_default_text)};
  }
  if (status == 429 || (status >= 500 && status <= 599)) return {UploadFailure::Kind::Transient, {}};
  return {UploadFailure::Kind::Failed, {}};
}

Json announce_body(std::string_view poste, std::string_view appareil, const BackupFile& file) {
  Json body = Json::object();
  body["appareil"] = appareil;
  body["chemin"] = file.key;
  body["poste"] = poste;
  body["taille"] = file.size;
  return body;
}

std::string fallback_upload_url(std::string_view origin, std::string_view poste, std::string_view appareil,
                                std::string_view key) {
  return auth::desktop_api_url(origin, "client/sauvegarde/fichier") + "?" +
         form_urlencoded_encode(
             {{"poste", std::string(poste)}, {"appareil", std::string(appareil)}, {"chemin", std::string(key)}});
}

std::chrono::seconds upload_time_limit(std::uint64_t size) {
  return std::chrono::seconds(120 + static_cast<std::int64_t>(size / 200'000));
}

UploadTarget upload_target_of(const Json& announce_answer) {
  if (!announce_answer.is_object()) return {};
  auto found = announce_answer.find("url");
  if (found == announce_answer.end() || !found->is_string()) return {};
  return {found->get<std::string>()};
}

std::expected<void, UploadFailure> put_file(std::string_view poste, std::string_view appareil,
                                            const http::Client& client, const auth::SessionAccess& session,
                                            const BackupFile& file, const UploadTarget& target) {
  auto body = open_walked_file(file);
  if (!body) return std::unexpected(body.error());
  http::Request request;
  request.method = "PUT";
  if (target.announced) {
    // The user's files travel over https only, whatever address the answer names.
    const auto url = parse_url(*target.announced);
    if (!url || url->scheme != "https" || !url->has_host || url->host.empty()) {
      return std::unexpected(UploadFailure{UploadFailure::Kind::Transient, {}});
    }
    request.url = url->serialize();
    request.headers.emplace_back("content-type", "application/octet-stream");
  } else {
    request.url = fallback_upload_url(session.origin, poste, appareil, file.key);
    if (!parse_url(request.url)) return std::unexpected(UploadFailure{UploadFailure::Kind::Transient, {}});
    auth::add_desktop_headers(request, session.token);
  }
  request.body = std::move(*body);
  request.total_timeout = upload_time_limit(file.size);
  // The answer is read to its end, an accepted one too: a transfer cut off after its head
  // closes the connection, and the next file would pay a new handshake.
  auto sent = client.send(request);
  if (!sent) {
    const auto status = sent.error().status;
    // The server took the file once it said so, whatever became of the rest of its answer.
    if (status && successful(*status)) return {};
    // A refusal whose body could not be read (cut off, too long, malformed) still says
    // what it refused: a 401 or a 413 stops the run whatever came after its status.
    if (status) return std::unexpected(upload_status_error(*status, nullptr));
    return std::unexpected(UploadFailure{UploadFailure::Kind::Transient, {}});
  }
  if (successful(sent->status)) return {};
  return std::unexpected(upload_status_error(sent->status, parsed_or_null(sent->body)));
}

}  // namespace velmo::backup
