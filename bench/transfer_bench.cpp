// The transfers against their baselines, side by side in one run, all on loopback:
//  - an upload of 256 MiB to the provider's upload host by the backup's own PUT, against
//    curl uploading the same file to the same address over one connection; ratio = ours
//    over curl's byte rate (1.0: as fast);
//  - the speed test's latency probes against curl timing the same eleven requests over one
//    kept connection (the first one opens the way and is not counted); ratio = our median
//    over curl's (1.0: as fast);
//  - the TCP connections the provider accepted during one whole speed test and during a
//    first backup of 2,000 small files, against the workers that made them.
// A release build fails below 0.95 for the upload, above 1.3 for the latency, or when a
// count goes past its bound; a debug build only prints. Figures go to stdout and to
// bench-transfer.txt in the artefacts folder.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "auth/auth_state.h"
#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "backup/backup_transfer.h"
#include "common/clock.h"
#include "common/http.h"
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
constexpr int upload_rounds = 3;
constexpr int latency_rounds = 5;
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
  const bool release = std::string(VELMO_BUILD_TYPE) == "Release";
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

  // Upload: one file, one address on the upload host, each side's best of three rounds.
  std::atomic<std::uint64_t> received{0};
  upload_host.route("PUT", "/bench", [&received](const httplib::Request& request, httplib::Response& response) {
    received.store(request.body.size());
    response.status = 200;
  });
  const auto big = temp / "gros.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (std::uint64_t written = 0; written < upload_bytes; written += block.size()) out << block;
  }
  const std::string url = routes.upload_origin() + "/bench";
  auto client = backup::build_backup_client();
  if (!client) return 2;
  const auth::SessionAccess upload_session{provider->origin(), std::string(token)};
  const backup::BackupFile file{big, "Documents/gros.bin", upload_bytes, 0};
  double ours_upload = 1e9;
  double curl_upload = 1e9;
  for (int round = 0; round < upload_rounds; ++round) {
    received.store(0);
    bool uploaded = false;
    const double ours = seconds_of([&] {
      uploaded = backup::put_file("Bench", "dudadu-bench", *client, upload_session, file, {url}).has_value();
    });
    if (!uploaded || received.load() != upload_bytes) complete = false;
    ours_upload = std::min(ours_upload, ours);
    received.store(0);
    int curl_status = 0;
    const double curl = seconds_of([&] {
      curl_status = run_shell("curl -q -sS -o /dev/null --fail --cacert '" + ca +
                              "' -H 'content-type: application/octet-stream' -T '" + big.string() + "' '" + url + "'");
    });
    if (curl_status != 0 || received.load() != upload_bytes) complete = false;
    curl_upload = std::min(curl_upload, curl);
  }
  fs::remove(big);
  const double mebibytes = static_cast<double>(upload_bytes) / (1024.0 * 1024.0);
  const double upload_ratio = curl_upload / ours_upload;
  report << std::fixed << std::setprecision(3) << "upload of 256 MiB: ours " << mebibytes / ours_upload
         << " MiB/s, curl " << mebibytes / curl_upload << " MiB/s, ratio " << upload_ratio << " (goal >= 0.95)\n";

  // Latency: the speed test's eleven probes against curl's same eleven requests in one
  // invocation (one connection, kept from the first to the last); the best round of each.
  const std::string base = provider->origin() + "/api/mon-velmo/debit";
  auto speed_client = health::build_speedtest_client();
  if (!speed_client) return 2;
  std::string curl_probes = "curl -q -sS --cacert '" + ca + "' -H 'authorization: Bearer " + std::string(token) +
                            "' -w '%{time_total} %{num_connects}\\n'";
  for (int n = 0; n < 11; ++n) curl_probes += " '" + base + "?octets=0&n=" + std::to_string(n) + "'";
  double ours_latency = 1e9;
  double curl_latency = 1e9;
  std::uint64_t curl_connections = 0;
  for (int round = 0; round < latency_rounds; ++round) {
    http::close_idle_connections();
    auto samples = health::latency_samples(*speed_client, base, upload_session);
    if (!samples || samples->size() != 10) {
      complete = false;
      break;
    }
    ours_latency = std::min(ours_latency, median_of(*samples));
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
    curl_latency = std::min(curl_latency, median_of(curl_samples));
  }
  const double latency_ratio = ours_latency / curl_latency;
  report << "speed-test latency (median of 10 probes): ours " << ours_latency << " ms, curl " << curl_latency
         << " ms over " << curl_connections << " connection(s), ratio " << latency_ratio << " (goal <= 1.3)\n";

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
  if (!release) return complete ? 0 : 1;
  const bool kept = speedtest_connections.accepted <= speedtest_connection_bound &&
                    backup_connections.accepted <= backup_connection_bound;
  return complete && upload_ratio >= 0.95 && latency_ratio <= 1.3 && kept ? 0 : 1;
}

}  // namespace
}  // namespace velmo

int main() { return velmo::run_bench(); }
