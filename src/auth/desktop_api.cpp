/*
 * Builds a request to the desktop API, sends it and condenses the result into a DesktopAnswer,
 * which read_json_answer or refusal_detail then interprets. The two callbacks given to the client
 * share local state with the code after the send: the head callback picks the read mode, the body
 * callback fills the answer under that mode's cap, and both mark a deliberate stop. That mark
 * later tells a stop made here from a body that broke off.
 */
#include "auth/desktop_api.h"

#include <limits>
#include <memory>
#include <utility>

#include "common/failure.h"
#include "build_config.h"
#include "core/runtime.h"
#include "common/text.h"

namespace velmo::auth {

std::string desktop_api_url(std::string_view origin, std::string_view path) {
  std::string url(origin);
  url += "/api/desktop/v1/";
  url += path;
  return url;
}

std::optional<std::string> space_header_value(const std::optional<std::string>& active_space) {
  if (!active_space) return std::nullopt;
  // The match is case-sensitive and looks only at the prefix. Another value yields no header
  // rather than an error, so the request still goes out.
  if (*active_space == "personal" || active_space->starts_with("client:")) return *active_space;
  return std::nullopt;
}

void add_desktop_headers(http::Request& request, std::optional<std::string_view> token,
                         std::optional<std::string_view> space) {
  if (token) request.headers.emplace_back("authorization", "Bearer " + std::string(*token));
  request.headers.emplace_back("x-velmo-dudadu-version", std::string(build::version));
  request.headers.emplace_back("x-velmo-dudadu-environment", std::string(build::environment));
  if (space) request.headers.emplace_back("x-velmo-space", std::string(*space));
}

void set_json_body(http::Request& request, std::string body) {
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
}

std::expected<DesktopAnswer, std::string> send_desktop_request_now(const http::Client& client, http::Request request,
                                                                   const std::function<BodyRead(std::uint16_t)>& plan) {
  DesktopAnswer answer;
  BodyRead read = BodyRead::Json;
  bool stopped_here = false;  // the read ended on purpose (cap met, body not wanted)
  request.on_head = [&](const http::Response& head) {
    answer.status = head.status;
    read = plan(head.status);
    if (read == BodyRead::Skip) stopped_here = true;
    return read != BodyRead::Skip;
  };
  request.on_body = [&](std::string_view chunk) {
    if (read == BodyRead::Json) {
      // Tested before the append, so the kept body never passes the limit: exactly 1,048,576 bytes
      // are accepted, and a chunk that would add one more is dropped whole.
      if (answer.body.size() + chunk.size() > answer_body_limit) {
        answer.too_large = true;
        stopped_here = true;
        return false;
      }
      answer.body.append(chunk);
      return true;
    }
    // Cannot wrap below zero, because the read is ended as soon as the body is full. With 1,500 of
    // 1,600 bytes held, a 300-byte chunk gives its first 100.
    const std::size_t room = refusal_detail_bytes - answer.body.size();
    answer.body.append(chunk.substr(0, room));
    if (answer.body.size() < refusal_detail_bytes) return true;
    stopped_here = true;
    return false;
  };
  // The caps above decide, by status: the client's own must not refuse an announced
  // length before the status is known.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto sent = client.send(request);
  if (sent) {
    answer.status = sent->status;
    return answer;
  }
  // Without a status no head arrived and there is no answer to describe; with one, the error is
  // folded into the answer's flags.
  if (!sent.error().status) return std::unexpected(sent.error().message);
  answer.status = *sent.error().status;
  // A read stopped by a callback may also come back as an error; without this test a skipped body
  // or a full detail would be reported as broken.
  if (!stopped_here) {
    if (sent.error().kind == http::ErrorKind::TooLarge) {
      answer.too_large = true;
    } else {
      answer.read_failed = true;
    }
  }
  return answer;
}

asio::awaitable<std::expected<DesktopAnswer, std::string>> send_desktop_request(
    const core::App& app, const http::Client& client, http::Request request,
    std::function<BodyRead(std::uint16_t status)> plan) {
  // The job owns the request and the plan but only refers to the client, which must outlive the
  // exchange. It moves the request out, so it can run once only.
  auto job = [&client, request = std::move(request), plan = std::move(plan)]() mutable {
    return send_desktop_request_now(client, std::move(request), plan);
  };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

std::expected<Json, std::string> read_json_answer(const DesktopAnswer& answer) {
  // The flags come before the parse: a partial body would otherwise be reported as incorrect JSON.
  if (answer.read_failed) return Failure(answer_incomplete_text);
  if (answer.too_large) return Failure(answer_too_large_text);
  auto value = parse_json_strict(answer.body);
  if (!value) return Failure(answer_incorrect_text);
  return std::move(*value);
}

std::string first_chars(std::string_view text, std::size_t count) { return velmo::first_characters(text, count); }

std::string refusal_detail(const DesktopAnswer& answer) {
  if (answer.read_failed) return std::string(no_detail_text);
  // The read kept whole bytes only; a character cut at the cap turns into U+FFFD, past the
  // 400 characters kept.
  std::string detail = first_chars(velmo::utf8_lossy(answer.body), refusal_detail_chars);
  if (velmo::trim_unicode_space(detail).empty()) return std::string(no_detail_text);
  return detail;
}

std::string server_error_text(const Json& value, std::string_view fallback) {
  if (value.is_object()) {
    const auto it = value.find("error");
    if (it != value.end() && it->is_string()) return first_chars(it->get_ref<const std::string&>(), 250);
  }
  return std::string(fallback);
}

}  // namespace velmo::auth
