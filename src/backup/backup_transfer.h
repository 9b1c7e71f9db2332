// The HTTP exchanges of a backup run: its own client, the JSON requests under
// "/api/desktop/v1/client/", the upload of one file (an announce, then the bytes by PUT to
// the announced https address or to the fallback) and the kinds of failure that decide
// how the run goes on. The calls here block; the run makes them on the long-job lane.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "auth/session.h"
#include "backup/backup_texts.h"
#include "backup/backup_walk.h"
#include "common/http.h"
#include "common/json.h"

namespace velmo::backup {

inline constexpr std::size_t backup_answer_limit = 1'048'576;

struct UploadFailure {
  enum class Kind { Auth, Refused, Transient, Failed, Unreadable };
  Kind kind = Kind::Failed;
  std::string text;  // the refusal text, for Refused
  bool operator==(const UploadFailure&) const = default;
};

struct ClientAnswer {
  std::uint16_t status = 0;
  Json answer;  // null when the body is empty, not JSON, too long or unreadable
};

// 10-second connect limit, no overall limit, no redirects; answers read up to 1 MiB.
std::expected<http::Client, std::string> build_backup_client();

// POST {origin}/api/desktop/v1/client/{path}; only a transport failure is a failure.
std::expected<ClientAnswer, UploadFailure> post_client_request(std::string_view path, const http::Client& client,
                                                               const auth::SessionAccess& session, const Json& body);

UploadFailure upload_status_error(std::uint16_t status, const Json& answer);

// The announce body {appareil, chemin, poste, taille}, members in name order.
Json announce_body(std::string_view poste, std::string_view appareil, const BackupFile& file);
// The fallback address with its form-encoded query (poste, appareil, chemin).
std::string fallback_upload_url(std::string_view origin, std::string_view poste, std::string_view appareil,
                                std::string_view key);
// 120 seconds plus one second per 200,000 bytes.
std::chrono::seconds upload_time_limit(std::uint64_t size);

// Where the announce sends the bytes: an https address of its own, or the fallback.
struct UploadTarget {
  std::optional<std::string> announced;  // the announce's "url" text
};
UploadTarget upload_target_of(const Json& announce_answer);

// The PUT of one file whose announce was accepted. The file is opened without following
// links and without blocking and must still be a regular file of the walked size.
std::expected<void, UploadFailure> put_file(std::string_view poste, std::string_view appareil,
                                            const http::Client& client, const auth::SessionAccess& session,
                                            const BackupFile& file, const UploadTarget& target);

}  // namespace velmo::backup
