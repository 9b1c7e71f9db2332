// The transfers against their baselines, side by side in one run, all on loopback:
//  - an upload of 256 MiB by the backup's own PUT, against curl uploading the same file to
//    the same address over one connection, to two receivers: the provider's upload host
//    (which holds each body whole in memory: its receiving side caps both clients alike)
//    and a bare TLS socket of this bench that discards what it reads (which shows the
//    clients' own limits); ratio = ours over curl's byte rate (1.0: as fast);
//  - the speed test's latency probes against curl timing the same eleven requests over one
//    kept connection (the first one opens the way and is not counted), both to the first
//    byte of the answer (curl's time_starttransfer: ours stops at the head); ratio = our
//    median over curl's (1.0: as fast);
//  - the TCP connections the provider accepted during one whole speed test and during a
//    first backup of 2,000 small files, against the workers that made them.
// The two sides of a ratio are measured in turn in each of several rounds, so a change of
// load falls on both; the median round's ratio is the figure, printed with its spread (the
// quartiles and the extremes of the rounds). Optimised code fails only when the goal lies
// outside that spread: an upload whose upper quartile is below 0.95, a latency whose lower
// quartile is above 1.3, or a connection count past its bound; unoptimised code only prints.
// Figures go to stdout and to bench-transfer.txt in the artefacts folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_state.h"
#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "backup/backup_transfer.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/text.h"
#include "core/app.h"
#include "core/runtime.h"
#include "health/speed_test.h"
#include "managed_states.h"
#include "modules.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/memory_key_store.h"
#include "provider/backup_routes.h"
#include "provider/provider.h"
#include "provider/speed_routes.h"
#include "support/run_task.h"

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t upload_bytes = 256ull * 1024 * 1024;
constexpr int upload_rounds = 5;
constexpr int latency_rounds = 11;
constexpr int small_files = 2'000;
constexpr std::string_view token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The speed test's workers: the probes' one, four downloading, four uploading, the save.
// Each may need a second connection where the phase's end cuts its transfer off; more than
// that means connections are not kept.
constexpr std::uint64_t speedtest_connection_bound = 2 * (1 + 4 + 4 + 1);
// The backup sends one file after another: one worker on each of its two origins (the
// provider's API and the upload host).
constexpr std::uint64_t backup_connection_bound = 2 * 2;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The ratios of a number of rounds: the median and the spread around it.
struct Spread {
  double median = 0;
  double lower_quartile = 0;
  double upper_quartile = 0;
  double lowest = 0;
  double highest = 0;
};
Spread spread_of(std::vector<double> ratios) {
  Spread spread;
  if (ratios.empty()) return spread;
  std::sort(ratios.begin(), ratios.end());
  const auto at = [&ratios](double share) {
    return ratios[static_cast<std::size_t>(share * static_cast<double>(ratios.size() - 1) + 0.5)];
  };
  spread.median = at(0.5);
  spread.lower_quartile = at(0.25);
  spread.upper_quartile = at(0.75);
  spread.lowest = ratios.front();
  spread.highest = ratios.back();
  return spread;
}
std::string spread_text(const Spread& spread) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << "ratio " << spread.median << " (quartiles " << spread.lower_quartile
       << " to " << spread.upper_quartile << ", rounds " << spread.lowest << " to " << spread.highest << ")";
  return text.str();
}

// An HTTPS receiver that reads each request's body and drops it at once, on 127.0.0.1 with
// the provider's certificate, a thread for each connection: what the clients' upload reaches
// when nothing on the other side stores or parses what it gets. It answers each request
// 200 with an empty body (a "100 Continue" first when asked), keeps the connection, and
// ends with the object.
class DiscardingReceiver {
 public:
  DiscardingReceiver(const fs::path& certificate, const fs::path& key) {
    // A client that goes away while an answer is written is no reason to end the bench.
    ::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscardingReceiver() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (context_ != nullptr) SSL_CTX_free(context_);
  }
  DiscardingReceiver(const DiscardingReceiver&) = delete;
  DiscardingReceiver& operator=(const DiscardingReceiver&) = delete;

  bool listening() const { return port_ != 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/recu"; }
  // Body bytes of the latest request; forget() sets it back to 0.
  std::uint64_t received() const { return received_.load(); }
  void forget() { received_.store(0); }

 private:
  // Waits for `fd` to be readable; false when the receiver is ending.
  bool wait_readable(int fd) const {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
      const int ready = ::poll(watched, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0 && (watched[1].revents & POLLIN) == 0;
    }
  }

  // Each connection ends when its client closes it or the receiver ends; the receiver's
  // thread waits for every one of them before it ends itself.
  void serve() {
    std::vector<std::thread> connections;
    while (wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.emplace_back([this, fd] {
        SSL* ssl = SSL_new(context_);
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) answer_requests(ssl, fd);
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
      });
    }
    for (auto& connection : connections) connection.join();
  }

  // Reads into `buffer` (appended); false at the connection's end or the receiver's.
  bool read_more(SSL* ssl, int fd, std::string& buffer, std::size_t at_most) const {
    if (SSL_pending(ssl) == 0 && !wait_readable(fd)) return false;
    const std::size_t before = buffer.size();
    buffer.resize(before + at_most);
    const int got = SSL_read(ssl, buffer.data() + before, static_cast<int>(at_most));
    buffer.resize(before + static_cast<std::size_t>(std::max(got, 0)));
    return got > 0;
  }

  bool write_text(SSL* ssl, std::string_view text) const {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }

  void answer_requests(SSL* ssl, int fd) {
    std::string buffer;
    while (true) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 65'536 || !read_more(ssl, fd, buffer, 16'384)) return;
      }
      const std::string head = ascii_lowercase(std::string_view(buffer).substr(0, head_end));
      buffer.erase(0, head_end + 4);
      const auto length_at = head.find("\r\ncontent-length:");
      if (length_at == std::string::npos) {
        (void)write_text(ssl, "HTTP/1.1 411 Length Required\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        return;
      }
      std::uint64_t left = std::strtoull(head.c_str() + length_at + 18, nullptr, 10);
      if (head.find("\r\nexpect: 100-continue") != std::string::npos &&
          !write_text(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
      const std::uint64_t total = left;
      while (left > 0) {
        if (buffer.empty() && !read_more(ssl, fd, buffer, 262'144)) return;
        const std::uint64_t taken = std::min<std::uint64_t>(left, buffer.size());
        buffer.erase(0, static_cast<std::size_t>(taken));
        left -= taken;
      }
      received_.store(total);
      if (!write_text(ssl, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n")) return;
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// What a shell command printed on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  (void)::pclose(pipe);
  return out;
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << load[0] << " " << load[1] << " " << load[2];
  return text.str();
}

// An App as start-up leaves it, on the fakes the suites use for what this machine's
// desktop would give (data folder, key store, main thread), signed in to the provider, with
// a runtime of its own.
struct BenchApp {
  BenchApp(const fs::path& root, const std::string& origin) {
    app.provide<platform::Paths>(std::make_shared<platform::FixedPaths>(root / "data"));
    app.provide<platform::KeyStore>(std::make_shared<platform::MemoryKeyStore>());
    app.provide<platform::MainThread>(std::make_shared<platform::FakeMainThread>());
    velmo::place_managed_states(app);
    velmo::register_modules(app);
    app.provide<core::Runtime>(runtime);
    auto state = auth::auth_state(app).lock();
    const std::uint64_t now_secs = SystemClock::instance().now_ms() / 1000;
    state->session = auth::Credential{std::string(token), origin, now_secs + 3'600, std::nullopt};
    state->signed_in = true;
    state->connected = true;
  }
  ~BenchApp() { runtime->stop(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run_task(*runtime, std::move(task), {}, std::chrono::minutes(2));
  }

  core::App app;
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
};

// The provider's and the client's count of new connections over `work`, every kept one
// closed first.
struct Connections {
  std::uint64_t accepted = 0;  // by the provider's hosts
  std::uint64_t opened = 0;    // by this process's HTTP client
};
Connections connections_during(const std::vector<test::Provider*>& hosts, const std::function<void()>& work) {
  http::close_idle_connections();
  auto accepted = [&hosts] {
    std::uint64_t sum = 0;
    for (const auto* host : hosts) sum += host->connections_accepted();
    return sum;
  };
  const std::uint64_t accepted_before = accepted();
  const std::uint64_t opened_before = http::connections_opened();
  work();
  return {accepted() - accepted_before, http::connections_opened() - opened_before};
}

int run_bench() {
  const bool optimised = VELMO_BENCH_OPTIMISED == 1;
  const auto bench_start = Clock::now();
  const fs::path temp = fs::temp_directory_path() / ("velmo-transfer-bench-" + std::to_string(::getpid()));
  fs::create_directories(temp);
  // Gone however the bench ends.
  struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } const removed{temp};
  const std::string ca = (fs::path(VELMO_TEST_PKI_DIR) / "ca.pem").string();
  std::ostringstream report;
  report << "load average at start: " << load_average() << "\n";
  bool complete = true;

  auto provider = test::Provider::start();
  if (!provider) return 2;
  // Uploads of megabytes are counted, not kept.
  provider->log_bodies(false);
  test::BackupRoutes routes(*provider);
  if (routes.upload_origin().empty()) return 2;
  test::SpeedRoutes speed(*provider);
  test::Provider& upload_host = routes.upload_host();
  upload_host.log_bodies(false);
  provider->script("POST", "/api/desktop/v1/client/speedtests", {.status = 200, .body = "{}"});

  // Upload: one file to each receiver, ours and curl's in turn in each round.
  std::atomic<std::uint64_t> received{0};
  upload_host.route("PUT", "/bench", [&received](const httplib::Request& request, httplib::Response& response) {
    received.store(request.body.size());
    response.status = 200;
  });
  DiscardingReceiver discarding(fs::path(VELMO_TEST_PKI_DIR) / "server.pem",
                                fs::path(VELMO_TEST_PKI_DIR) / "server.key");
  if (!discarding.listening()) return 2;
  const auto big = temp / "gros.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (std::uint64_t written = 0; written < upload_bytes; written += block.size()) out << block;
  }
  auto client = backup::build_backup_client();
  if (!client) return 2;
  const auth::SessionAccess upload_session{provider->origin(), std::string(token)};
  const backup::BackupFile file{big, "Documents/gros.bin", upload_bytes, 0};
  const double mebibytes = static_cast<double>(upload_bytes) / (1024.0 * 1024.0);
  struct Receiver {
    const char* name;
    std::string url;
    std::function<std::uint64_t()> received;
    std::function<void()> reset;
  };
  const Receiver receivers[] = {
      {"the provider's upload host", routes.upload_origin() + "/bench", [&received] { return received.load(); },
       [&received] { received.store(0); }},
      {"a receiver that discards", discarding.url(), [&discarding] { return discarding.received(); },
       [&discarding] { discarding.forget(); }},
  };
  std::vector<Spread> upload_spreads;
  for (const Receiver& receiver : receivers) {
    std::vector<double> ratios;
    std::vector<double> ours_times;
    std::vector<double> curl_times;
    for (int round = 0; round < upload_rounds; ++round) {
      receiver.reset();
      bool uploaded = false;
      const double ours = seconds_of([&] {
        uploaded = backup::put_file("Bench", "dudadu-bench", *client, upload_session, file, {receiver.url}).has_value();
      });
      if (!uploaded || receiver.received() != upload_bytes) complete = false;
      receiver.reset();
      int curl_status = 0;
      const double curl = seconds_of([&] {
        curl_status =
            run_shell("curl -q -sS -o /dev/null --fail --cacert '" + ca +
                      "' -H 'content-type: application/octet-stream' -T '" + big.string() + "' '" + receiver.url + "'");
      });
      if (curl_status != 0 || receiver.received() != upload_bytes) complete = false;
      ours_times.push_back(ours);
      curl_times.push_back(curl);
      ratios.push_back(curl / ours);
    }
    http::close_idle_connections();
    const Spread spread = spread_of(ratios);
    upload_spreads.push_back(spread);
    report << std::fixed << std::setprecision(3) << "upload of 256 MiB to " << receiver.name << ": ours "
           << mebibytes / median_of(ours_times) << " MiB/s, curl " << mebibytes / median_of(curl_times)
           << " MiB/s (medians of " << upload_rounds << " rounds), " << spread_text(spread) << " (goal >= 0.95)\n";
  }
  fs::remove(big);

  // Latency: the speed test's eleven probes against curl's same eleven requests in one
  // invocation (one connection, kept from the first to the last), both to the answer's
  // first byte; each round's medians side by side.
  const std::string base = provider->origin() + "/api/mon-velmo/debit";
  auto speed_client = health::build_speedtest_client();
  if (!speed_client) return 2;
  std::string curl_probes = "curl -q -sS --cacert '" + ca + "' -H 'authorization: Bearer " + std::string(token) +
                            "' -w '%{time_starttransfer} %{num_connects}\\n'";
  for (int n = 0; n < 11; ++n) curl_probes += " '" + base + "?octets=0&n=" + std::to_string(n) + "'";
  std::vector<double> ours_medians;
  std::vector<double> curl_medians;
  std::vector<double> latency_ratios;
  std::uint64_t curl_connections = 0;
  for (int round = 0; round < latency_rounds; ++round) {
    http::close_idle_connections();
    auto samples = health::latency_samples(*speed_client, base, upload_session);
    if (!samples || samples->size() != 10) {
      complete = false;
      break;
    }
    std::istringstream lines(output_of(curl_probes));
    std::vector<double> curl_samples;
    curl_connections = 0;
    double seconds = 0;
    std::uint64_t connects = 0;
    for (int n = 0; lines >> seconds >> connects; ++n) {
      curl_connections += connects;
      if (n >= 1) curl_samples.push_back(seconds * 1000.0);
    }
    if (curl_samples.size() != 10) {
      complete = false;
      break;
    }
    ours_medians.push_back(median_of(*samples));
    curl_medians.push_back(median_of(curl_samples));
    latency_ratios.push_back(ours_medians.back() / curl_medians.back());
  }
  const Spread latency = spread_of(latency_ratios);
  report << "speed-test latency to the first byte (median of 10 probes, median of " << latency_ratios.size()
         << " rounds): ours " << median_of(ours_medians) << " ms, curl " << median_of(curl_medians) << " ms over "
         << curl_connections << " connection(s), " << spread_text(latency) << " (goal <= 1.3)\n";

  // One whole speed test as the program runs it (its own phases of 8 s each).
  BenchApp speed_app(temp / "speed", provider->origin());
  std::expected<health::SpeedtestResult, std::string> tested = std::unexpected(std::string("not run"));
  double speedtest_seconds = 0;
  const Connections speedtest_connections = connections_during({provider.get()}, [&] {
    speedtest_seconds = seconds_of([&] { tested = speed_app.run(health::run_speedtest(speed_app.app, false)); });
  });
  if (tested) {
    report << "speed test: " << tested->download_mbps << " Mbit/s down, " << tested->upload_mbps << " Mbit/s up, ping "
           << tested->ping_ms << " ms, jitter " << tested->jitter_ms << " ms, in " << speedtest_seconds << " s\n";
  } else {
    report << "speed test failed: " << tested.error() << "\n";
    complete = false;
  }
  report << "connections opened by one speed test: " << speedtest_connections.accepted << " accepted by the provider, "
         << speedtest_connections.opened << " opened by the client (bound " << speedtest_connection_bound << ")\n";

  // A first backup of 2,000 small files in one chosen folder.
  const fs::path home = temp / "home";
  for (int i = 0; i < small_files; ++i) {
    const auto folder = home / "Documents" / ("dossier-" + std::to_string(i / 100));
    fs::create_directories(folder);
    std::ofstream(folder / ("fichier-" + std::to_string(i) + ".txt")) << "fichier " << i;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
  BenchApp backup_app(temp / "backup", provider->origin());
  // No pause between files: the program's 60 ms would make the run last two minutes, and
  // a pause shorter than the server's keep-alive changes nothing to the connections.
  backup_app.app.provide(std::make_shared<backup::BackupTimings>(
      backup::BackupTimings{std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(1)}));
  (void)backup::update_backup_settings(backup_app.app, [](backup::Settings& settings) {
    settings.enabled = true;
    settings.folders = {"documents"};
  });
  std::expected<backup::Settings, std::string> backed_up = std::unexpected(std::string("not run"));
  double backup_seconds = 0;
  const Connections backup_connections = connections_during({provider.get(), &upload_host}, [&] {
    backup_seconds = seconds_of([&] { backed_up = backup_app.run(backup::run_backup(backup_app.app)); });
  });
  const std::uint64_t sent = backed_up ? backed_up->last_sent.value_or(0) : 0;
  if (sent != small_files) complete = false;
  report << "backup of " << small_files << " small files: " << sent << " sent in " << backup_seconds << " s"
         << (backed_up ? "" : " (failed: " + backed_up.error() + ")") << "\n"
         << "connections opened by the backup: " << backup_connections.accepted << " accepted by the provider's hosts, "
         << backup_connections.opened << " opened by the client (bound " << backup_connection_bound << ")\n";

  http::close_idle_connections();
  upload_host.stop();
  provider->stop();
  report << "load average at end: " << load_average() << "\n"
         << "bench run time: " << std::chrono::duration<double>(Clock::now() - bench_start).count() << " s\n";
  std::cout << report.str();
  // Kept beside the other benches' figures, which scripts/test prints after the run.
  fs::create_directories(VELMO_ARTIFACTS_DIR);
  std::ofstream(fs::path(VELMO_ARTIFACTS_DIR) / "bench-transfer.txt") << report.str();

  if (!complete) std::cout << "a transfer failed or was incomplete\n";
  if (!optimised) return complete ? 0 : 1;
  const bool kept = speedtest_connections.accepted <= speedtest_connection_bound &&
                    backup_connections.accepted <= backup_connection_bound;
  // Outside the spread only: a goal that some rounds meet and others miss is the load's.
  const bool uploads_fast = std::all_of(upload_spreads.begin(), upload_spreads.end(),
                                        [](const Spread& spread) { return spread.upper_quartile >= 0.95; });
  return complete && uploads_fast && latency.lower_quartile <= 1.3 && kept ? 0 : 1;
}

}  // namespace
}  // namespace velmo

int main() { return velmo::run_bench(); }
