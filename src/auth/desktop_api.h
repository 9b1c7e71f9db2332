// How every exchange with the provider's desktop API is made: the URL of a call, the
// header set, the space header, and how an answer is received. Answers are read in chunks
// with a cap decided from the status: a body the caller parses is refused past 1 MiB, a
// refused answer is read only as far as its detail needs, and an answer whose body does
// not matter is not read at all. The exchange runs on the runtime's blocking lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/http.h"
#include "common/json.h"
#include "core/app.h"
#include "auth/auth_texts.h"

namespace velmo::auth {

inline constexpr std::size_t answer_body_limit = 1'048'576;
// A refusal detail keeps 400 characters: at most 4 bytes each.
inline constexpr std::size_t refusal_detail_chars = 400;
inline constexpr std::size_t refusal_detail_bytes = refusal_detail_chars * 4;

// "{origin}/api/desktop/v1/{path}".
std::string desktop_api_url(std::string_view origin, std::string_view path);

// The stored space as the x-velmo-space value: "personal", or anything that begins with
// "client:"; none otherwise.
std::optional<std::string> space_header_value(const std::optional<std::string>& active_space);

// Adds, in order: authorization (when `token` is given), the version and the environment,
// and x-velmo-space (when `space` is given).
void add_desktop_headers(http::Request& request, std::optional<std::string_view> token,
                         std::optional<std::string_view> space = std::nullopt);
// A JSON body and its content type.
void set_json_body(http::Request& request, std::string body);

// How much of an answer's body to read, chosen once its status is known.
enum class BodyRead {
  Skip,    // not read
  Json,    // read up to answer_body_limit; more is refused
  Detail,  // the first refusal_detail_bytes, the rest left unread
};

struct DesktopAnswer {
  std::uint16_t status = 0;
  std::string body;
  bool too_large = false;    // a Json read met more than answer_body_limit bytes
  bool read_failed = false;  // the body broke off
};

// Sends `request` on the blocking lane. The error is the client's description of a send
// that got no answer head.
asio::awaitable<std::expected<DesktopAnswer, std::string>> send_desktop_request(
    const core::App& app, const http::Client& client, http::Request request,
    std::function<BodyRead(std::uint16_t status)> plan);

// The same exchange, on the calling thread (for callers already off the workers).
std::expected<DesktopAnswer, std::string> send_desktop_request_now(const http::Client& client, http::Request request,
                                                                   const std::function<BodyRead(std::uint16_t)>& plan);

// A Json read as one JSON value: "Réponse Velmo incomplète.", "… trop volumineuse." or
// "… incorrecte." (an empty body included).
std::expected<Json, std::string> read_json_answer(const DesktopAnswer& answer);

// A refused answer's body as UTF-8 (invalid sequences replaced), its first 400
// characters as they are; "Aucun détail retourné." when that is blank or unreadable.
std::string refusal_detail(const DesktopAnswer& answer);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// A refused answer's "error" member (a JSON object's string member, first 250
// characters), else `fallback`.
std::string server_error_text(const Json& value, std::string_view fallback);

}  // namespace velmo::auth
