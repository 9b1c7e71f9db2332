/*
 * Runs a loopback HTTPS server inside the hosting process, answers from a table of routes and logs
 * the requests. start binds the port, launches the accept loop on its own thread and returns once
 * it runs. Requests go through dispatch, which logs them, finds a handler and runs it; script,
 * stall, stream and redirect register handlers that end in answer. mutex_ guards routes_, log_,
 * streamed_, stalled_ and stopping_, and stopping_changed_ lets stop wake the handlers that are
 * waiting.
 */
#include "provider/provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "common/http.h"

namespace velmo::test {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::size_t kStreamChunk = 64 * 1024;

// The server hands each connection it accepts to its task queue, once: counting the
// hand-offs counts the connections.
class CountingQueue final : public httplib::TaskQueue {
 public:
  CountingQueue(std::size_t threads, std::atomic<std::uint64_t>& accepted) : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::uint64_t>& accepted_;
};

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  // Names were lowered when the request was logged, so lowering the wanted one is enough. A header
  // logged twice yields its first value.
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::unique_ptr<Provider> Provider::start(const ProviderOptions& options) {
  // The TLS layer writes with write(2): a client that hangs up mid-answer must not kill
  // the process that hosts the provider.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string stem = options.certificate == ServerCertificate::Rogue ? "rogue-server" : "server";
  const auto cert = (options.pki_dir / (stem + ".pem")).string();
  const auto key = (options.pki_dir / (stem + ".key")).string();

  std::unique_ptr<Provider> provider(new Provider());
  provider->server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  auto& server = *provider->server_;
  // A certificate or key that cannot be loaded shows up here; start reports it, like a port it
  // cannot bind, as a null pointer.
  if (!server.is_valid()) return nullptr;

  // Stalled requests hold a worker each: keep enough of them for the rest to go on.
  Provider* self = provider.get();
  server.new_task_queue = [self] { return new CountingQueue(32, self->accepted_); };
  server.set_keep_alive_timeout(1);
  // A kept connection serves a whole series of requests, as a production server's would.
  server.set_keep_alive_max_count(100000);
  // An answer goes out as its head and then its body: without this the body would wait for
  // the client's delayed acknowledgement of the head, some 40 ms, on every kept connection.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(10);
  server.set_write_timeout(10);
  const auto handler = [self](const httplib::Request& request, httplib::Response& response) {
    self->dispatch(request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  if (options.port == 0) {
    // Binding happens before the thread starts, so port_ is settled and a failure to bind is
    // reported to the caller.
    provider->port_ = server.bind_to_any_port("127.0.0.1");
    if (provider->port_ <= 0) return nullptr;
  } else {
    if (!server.bind_to_port("127.0.0.1", options.port)) return nullptr;
    provider->port_ = options.port;
  }
  // The captured reference is to the server object on the heap, so it stays good after this
  // function returns.
  provider->listener_ = std::thread([&server] { server.listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait for it to start.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!server.is_running()) return nullptr;  // the destructor stops and joins
  return provider;
}

Provider::~Provider() { stop(); }

void Provider::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set before the server is stopped: stalled and paused handlers wait on it, and
    // server_->stop() would wait for them in turn. A second call, such as the destructor's after
    // an explicit stop, finds no thread left to join.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  // The server's stop waits for its connections' threads, and an idle kept connection of a
  // client in this process would hold one until its keep-alive time ran out.
  http::close_idle_connections();
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string Provider::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void Provider::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces a handler already set for the pair; a request under way keeps its own copy.
  routes_[{method, path}] = std::move(handler);
}

void Provider::script(const std::string& method, const std::string& path, ScriptedAnswer scripted) {
  route(method, path, [this, scripted = std::move(scripted)](const httplib::Request&, httplib::Response& response) {
    answer(scripted, response);
  });
}

void Provider::redirect(const std::string& method, const std::string& path, int status, const std::string& location) {
  ScriptedAnswer scripted;
  scripted.status = status;
  scripted.headers = {{"Location", location}};
  scripted.content_type = "text/plain";
  scripted.body = "moved";
  script(method, path, std::move(scripted));
}

void Provider::stall(const std::string& method, const std::string& path) {
  ScriptedAnswer scripted;
  scripted.stall = true;
  script(method, path, std::move(scripted));
}

void Provider::stream(const std::string& method, const std::string& path, std::uint64_t bytes, bool announce_length) {
  ScriptedAnswer scripted;
  scripted.content_type = "application/octet-stream";
  scripted.stream_bytes = bytes;
  scripted.announce_length = announce_length;
  script(method, path, std::move(scripted));
}

void Provider::reset() {
  std::lock_guard lock(mutex_);
  // Connections already accepted stay counted in accepted_, and handlers now stalled go on waiting
  // until stop.
  routes_.clear();
  log_.clear();
  streamed_ = 0;
}

std::vector<LoggedRequest> Provider::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::optional<LoggedRequest> Provider::last_request() const {
  std::lock_guard lock(mutex_);
  if (log_.empty()) return std::nullopt;
  return log_.back();
}

std::uint64_t Provider::streamed_bytes() const {
  std::lock_guard lock(mutex_);
  return streamed_;
}

void Provider::log_bodies(bool keep) { log_bodies_.store(keep); }

int Provider::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

bool Provider::pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // True when the whole time passed, false when the provider is stopping, at once if it already
  // was. The wait releases mutex_, so other requests go on; a caller must not hold that mutex.
  return !stopping_changed_.wait_for(lock, duration, [this] { return stopping_; });
}

void Provider::dispatch(const httplib::Request& request, httplib::Response& response) {
  LoggedRequest logged;
  logged.method = request.method;
  logged.path = request.path;
  logged.target = request.target;
  for (const auto& [name, value] : request.headers) {
    // httplib adds these for itself; they never came from the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    logged.headers.emplace_back(lower(name), value);
  }
  if (log_bodies_.load()) logged.body = request.body;

  // The handler is copied under the lock and run outside it: answer and pause lock mutex_
  // themselves, and a slow handler would otherwise hold up the other requests.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so requests that end in 404 or stall are in the log as well.
    log_.push_back(std::move(logged));
    handler = find_route(request.method, request.path);
    // The server passes HEAD to its GET handlers; without a HEAD route of its own, the path
    // answers as for GET.
    if (!handler && request.method == "HEAD") handler = find_route("GET", request.path);
  }
  if (!handler) {
    response.status = 404;
    response.set_content(R"({"error":"Ressource inconnue."})", "application/json");
    return;
  }
  handler(request, response);
}

Provider::Handler Provider::find_route(const std::string& method, const std::string& path) const {
  if (const auto it = routes_.find({method, path}); it != routes_.end()) return it->second;
  const Handler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [key, handler] : routes_) {
    const auto& [route_method, pattern] = key;
    if (route_method != method || !pattern.ends_with('*')) continue;
    const std::string_view prefix(pattern.data(), pattern.size() - 1);
    if (path.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
      best = &handler;
      best_length = prefix.size();
    }
  }
  return best != nullptr ? *best : Handler();
}

void Provider::answer(const ScriptedAnswer& scripted, httplib::Response& response) {
  if (scripted.stall) {
    std::unique_lock lock(mutex_);
    // A stall comes before delay, status and body, so those are not looked at. The count rises
    // before the wait lets go of mutex_, so a caller that sees it in stalled() knows the request
    // is being held.
    ++stalled_;
    stopping_changed_.wait(lock, [this] { return stopping_; });
    --stalled_;
    response.status = 503;
    return;
  }
  if (scripted.delay.count() > 0 && !pause(scripted.delay)) {
    response.status = 503;
    return;
  }
  response.status = scripted.status;
  for (const auto& [name, value] : scripted.headers) response.set_header(name, value);
  if (!scripted.stream_bytes) {
    response.set_content(scripted.body, scripted.content_type);
    return;
  }
  const std::uint64_t total = *scripted.stream_bytes;
  // Captures `total` by value because the server calls this, once per chunk, after answer has
  // returned. 150000 bytes go out as 65536, 65536 and 18928.
  const auto produce = [this, total](std::size_t offset, httplib::DataSink& sink) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    if (offset >= total) {
      // Chunked answers carry no length, so done() is what ends them.
      sink.done();
      return true;
    }
    static const std::string chunk(kStreamChunk, 'v');
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamChunk, total - offset));
    if (!sink.write(chunk.data(), size)) return false;
    std::lock_guard lock(mutex_);
    // Added after a successful write, so it counts what was handed to the connection, which can be
    // more than the client has read.
    streamed_ += size;
    return true;
  };
  if (scripted.announce_length) {
    response.set_content_provider(
        static_cast<std::size_t>(total), scripted.content_type,
        [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) { return produce(offset, sink); });
  } else {
    response.set_chunked_content_provider(
        scripted.content_type,
        [produce](std::size_t offset, httplib::DataSink& sink) { return produce(offset, sink); });
  }
}

namespace {

int port_of(const sockaddr_in& address) { return ntohs(address.sin_port); }

}  // namespace

void Provider::hang_up(const httplib::Request& request) {
  // The server hands its handlers no socket: the connection is the descriptor of this
  // process whose two ends are the request's (a client of the same process holds the
  // reverse pair).
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    // A listening socket has no peer, so getpeername fails and it is passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      continue;
    }
    if (port_of(local) == request.local_port && port_of(peer) == request.remote_port) {
      // shutdown ends the connection but leaves the descriptor to the server, which still closes
      // it; closing it here could let its number be reused under the server.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

int unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address makes the system choose a free port. Closing the socket gives
  // it up, so the port is unused at that moment but not reserved.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmo::test
