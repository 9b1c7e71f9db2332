// HTTP client on libcurl. Connections are kept per origin across requests (and across
// clients): a finished request leaves its connection open for the next one to the same
// origin, so a series of requests pays one TCP and TLS handshake instead of one each. No
// cookie and no TLS session is kept. Trust comes only from the roots built into the
// program, every new connection is verified, no proxy is taken from the environment and
// redirects are not followed unless a client asks. `send` blocks: callers run it on the
// blocking pool; clients and requests may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::http {

using Milliseconds = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct LowSpeedLimit {
  std::uint64_t bytes_per_second = 1;
  Milliseconds duration{30000};  // fail when the rate stays below the limit this long
};

struct Settings {
  Milliseconds connect_timeout{10000};
  std::optional<Milliseconds> total_timeout;        // the whole request; none = no overall limit
  bool follow_redirects = false;                    // when true, at most 5 and to https only
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;  // a longer answer fails with TooLarge
  std::optional<LowSpeedLimit> low_speed;
  // Plain http to a loopback address literal (127.0.0.0/8, [::1]); for local test listeners.
  bool allow_http_loopback = false;
};

// A request body read from a file, opened when the body is made and streamed in reads as
// large as the transfer's upload buffer; `size` is announced as the content length and
// exactly that many bytes are sent.
class FileBody {
 public:
  // Error: the system's description of why the file cannot be opened.
  static std::expected<FileBody, std::string> open(const std::filesystem::path& path, std::uint64_t size);
  // Takes ownership of a descriptor the caller opened (and checked) itself.
  static FileBody adopt(int fd, std::uint64_t size);
  std::uint64_t size() const { return size_; }
  int descriptor() const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
  std::uint64_t size_ = 0;
};

using Body = std::variant<std::monostate, std::string, FileBody>;

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // names in lower case, in the order they came
  std::string body;
  // The first header of that name (matched case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> download_total;  // when the answer announced its length
  std::uint64_t uploaded = 0;
  std::uint64_t upload_total = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order; a body without "content-type" goes without one
  Body body;

  // Overrides of the client's settings for this request only.
  std::optional<Milliseconds> total_timeout;
  std::optional<std::uint64_t> max_body_bytes;
  // The request fails with Timeout when it is still running at this time.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A stop request ends the transfer at once with Aborted.
  std::stop_token stop;

  // Called as bytes move, at least once a second; false ends the request with Aborted.
  std::function<bool(const Progress&)> on_progress;
  // Called once the final status and headers are in (body empty); false ends the request
  // there and `send` answers that head without a body.
  std::function<bool(const Response& head)> on_head;
  // When set, body chunks go here instead of into Response::body (the cap still counts
  // them); false ends the request with Aborted.
  std::function<bool(std::string_view chunk)> on_body;
};

enum class ErrorKind { Timeout, Connect, Tls, TooLarge, Aborted, Other };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;                  // technical, English, for logs and details
  std::optional<std::uint16_t> status;  // set when the head arrived before the failure
};

std::string_view to_string(ErrorKind kind);

// How many connections the process has opened so far (all origins); a kept connection
// that serves another request does not count again.
std::uint64_t connections_opened();
// Closes every kept connection that no request is using (a server that is about to stop
// then has no idle connection to wait on).
void close_idle_connections();

class Client {
 public:
  // Fails (with libcurl's reason) when libcurl cannot start or has no TLS support.
  static std::expected<Client, std::string> create(const Settings& settings);
  const Settings& settings() const { return settings_; }
  std::expected<Response, Error> send(const Request& request) const;

 private:
  explicit Client(const Settings& settings) : settings_(settings) {}
  Settings settings_;
};

}  // namespace velmo::http
