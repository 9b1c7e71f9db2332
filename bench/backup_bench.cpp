// The backup's two heavy paths against their baselines, side by side in one run:
//  - the walk and index comparison of a 100,000-file tree against
//    `find <tree> -printf '%s %T@\n'` over the same tree (file rate);
//  - the upload of a 256 MiB file to the loopback provider's upload host against curl
//    uploading the same file to the same address (byte rate).
// Prints each ratio (ours over the baseline's rate; 1.0 means as fast) and fails when one
// is below 0.8.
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
#include "backup/backup_walk.h"
#include "provider/backup_routes.h"
#include "provider/provider.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int folders = 100;
constexpr int files_per_folder = 1'000;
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

void make_tree(const fs::path& root) {
  for (int f = 0; f < folders; ++f) {
    const auto folder = root / ("dossier-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < files_per_folder; ++i) std::ofstream(folder / ("fichier-" + std::to_string(i) + ".txt")) << i;
  }
}

}  // namespace

int main() {
  const fs::path temp = fs::temp_directory_path() / ("velmo-backup-bench-" + std::to_string(::getpid()));
  fs::create_directories(temp);
  const auto tree = temp / "Documents";
  make_tree(tree);

  // Walk and compare: the index holds every file, as after a completed run.
  velmo::backup::BackupIndex index;
  for (const auto& file : velmo::backup::walk_backup_folders({{tree, "Documents"}}).files) {
    index[file.key] = {file.size, file.modified_ms};
  }
  const std::string index_text = velmo::backup::backup_index_text(index);
  std::size_t unchanged = 0;
  const double ours_walk = best_of_three([&] {
    const auto walk = velmo::backup::walk_backup_folders({{tree, "Documents"}});
    const auto read = velmo::backup::parse_backup_index(index_text);
    unchanged = 0;
    for (const auto& file : walk.files) {
      auto found = read.find(file.key);
      if (found != read.end() && found->second == velmo::backup::IndexEntry{file.size, file.modified_ms}) ++unchanged;
    }
  });
  const double find_walk = best_of_three([&] { (void)run_shell("find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null"); });
  const double walk_ratio = find_walk / ours_walk;
  std::cout << "walk+index of " << unchanged << " files: ours " << ours_walk << " s, find " << find_walk
            << " s, ratio " << walk_ratio << "\n";

  // Upload: one file, the announced address on the provider's upload host.
  auto provider = velmo::test::Provider::start();
  if (!provider) return 2;
  velmo::test::BackupRoutes routes(*provider);
  routes.upload_host().route("PUT", "/bench", [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
  });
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
  std::cout << "upload of 256 MiB: ours " << ours_upload << " s, curl " << curl_upload << " s, ratio "
            << upload_ratio << (uploaded ? "" : " (an upload failed)") << "\n";
  routes.upload_host().stop();
  provider->stop();
  fs::remove_all(temp);
  return uploaded && walk_ratio >= 0.8 && upload_ratio >= 0.8 ? 0 : 1;
}
