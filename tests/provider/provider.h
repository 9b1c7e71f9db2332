// The local provider: an HTTPS server on a loopback address that stands in for the
// provider's server in tests and in the demo run. Tests script its answers per method and
// path (status, headers, body, delay, stall, a long streamed body, a redirect) or install
// handlers of their own, and read back every request it received.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class ServerCertificate {
  Trusted,  // signed by the test authority that the test build trusts
  Rogue,    // signed by an authority nobody trusts
};

struct ProviderOptions {
  int port = 0;  // 0: an ephemeral port chosen by the system
  std::filesystem::path pki_dir = VELMO_TEST_PKI_DIR;
  ServerCertificate certificate = ServerCertificate::Trusted;
};

struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as on the request line (path and query)
  HeaderList headers;  // names in lower case, in the order they were received
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// A canned answer. With `stall` the request is read and never answered until the provider
// stops; with `stream_bytes` the body is that many bytes produced on the fly.
struct ScriptedAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool stall = false;
  std::optional<std::uint64_t> stream_bytes;
  bool announce_length = true;  // for a streamed body: content-length, or chunked when false
};

// A port of 127.0.0.1 that nothing listened on at the time of asking.
int unused_loopback_port();

class Provider {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1; nullptr when the certificate cannot be loaded or no port is free.
  static std::unique_ptr<Provider> start(const ProviderOptions& options = {});
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // "https://127.0.0.1:PORT"
  std::string origin() const;
  int port() const { return port_; }

  // A handler for one method and exact path ("HEAD" falls back to the "GET" route). A path
  // ending in "*" serves every path that begins with what precedes the "*"; an exact route
  // wins over it, a longer prefix over a shorter one. A later call for the same method and
  // path replaces the earlier one.
  void route(const std::string& method, const std::string& path, Handler handler);
  void script(const std::string& method, const std::string& path, ScriptedAnswer answer);
  void redirect(const std::string& method, const std::string& path, int status, const std::string& location);
  void stall(const std::string& method, const std::string& path);
  void stream(const std::string& method, const std::string& path, std::uint64_t bytes, bool announce_length = true);
  // Removes every route and forgets the request log.
  void reset();

  std::vector<LoggedRequest> requests() const;
  std::optional<LoggedRequest> last_request() const;
  // Body bytes that streamed answers handed to the connection so far.
  std::uint64_t streamed_bytes() const;
  // Requests currently held by a stall.
  int stalled() const;
  // TCP connections accepted so far: a client that keeps its connection counts once for
  // its whole series of requests.
  std::uint64_t connections_accepted() const { return accepted_.load(); }
  // Whether the log keeps each request's body (it does at start). Without, large uploads
  // are not copied into memory that grows with every request.
  void log_bodies(bool keep);

  // For handlers: waits, ending early when the provider stops; false when it is stopping.
  bool pause(std::chrono::milliseconds duration) const;
  // Fills `response` as a scripted route would (for handlers that decide first).
  void answer(const ScriptedAnswer& scripted, httplib::Response& response);
  // For handlers: closes the connection `request` came on before any answer is written, as
  // a server that crashes mid-request does; the client reads the end of the connection.
  static void hang_up(const httplib::Request& request);
  // Ends stalls and delays, stops listening and waits for the server's threads. Idempotent.
  void stop();

 private:
  Provider() = default;
  void dispatch(const httplib::Request& request, httplib::Response& response);
  Handler find_route(const std::string& method, const std::string& path) const;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<LoggedRequest> log_;
  std::uint64_t streamed_ = 0;
  int stalled_ = 0;
  std::atomic<bool> log_bodies_{true};
  std::atomic<std::uint64_t> accepted_{0};
};

}  // namespace velmo::test
