// The backup's upload against its baseline, side by side in one run: a 256 MiB file to
// the loopback provider's upload host against curl uploading the same file to the same
// address (byte rate). Prints the ratio (ours over the baseline's rate; 1.0 means as fast)
// and fails when it is below 0.8. (The walk and the index: backup_index_bench.cpp.)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "backup/backup_transfer.h"
#include "provider/backup_routes.h"
#include "provider/provider.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t upload_bytes = 256ull * 1024 * 1024;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of three runs, so a passing hiccup of a shared machine does not decide.
double best_of_three(const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, seconds_of(work));
  return best;
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  const fs::path temp = fs::temp_directory_path() / ("velmo-backup-bench-" + std::to_string(::getpid()));
  fs::create_directories(temp);
  // Upload: one file, the announced address on the provider's upload host.
  auto provider = velmo::test::Provider::start();
  if (!provider) return 2;
  velmo::test::BackupRoutes routes(*provider);
  routes.upload_host().route("PUT", "/bench",
                             [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  const auto big = temp / "gros.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (std::uint64_t written = 0; written < upload_bytes; written += block.size()) out << block;
  }
  const std::string url = routes.upload_origin() + "/bench";
  auto client = velmo::backup::build_backup_client();
  if (!client) return 2;
  const velmo::auth::SessionAccess session{provider->origin(), "bench"};
  const velmo::backup::BackupFile file{big, "Documents/gros.bin", upload_bytes, 0};
  bool uploaded = true;
  const double ours_upload = best_of_three([&] {
    uploaded = uploaded && velmo::backup::put_file("Bench", "dudadu-bench", *client, session, file, {url}).has_value();
  });
  const std::string ca = (fs::path(VELMO_TEST_PKI_DIR) / "ca.pem").string();
  const double curl_upload = best_of_three([&] {
    (void)run_shell("curl -s -o /dev/null --cacert '" + ca + "' -H 'content-type: application/octet-stream' -T '" +
                    big.string() + "' '" + url + "'");
  });
  const double upload_ratio = curl_upload / ours_upload;
  std::cout << "upload of 256 MiB: ours " << ours_upload << " s, curl " << curl_upload << " s, ratio " << upload_ratio
            << (uploaded ? "" : " (an upload failed)") << "\n";
  routes.upload_host().stop();
  provider->stop();
  fs::remove_all(temp);
  return uploaded && upload_ratio >= 0.8 ? 0 : 1;
}
