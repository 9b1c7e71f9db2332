// The backup's walk and index, side by side with their baselines in one run:
//  - the walk of a 100,000-file tree with its comparison against a 100,000-entry index
//    (as after a completed run: every file unchanged), against
//    `find <tree> -printf '%s %T@\n'` over the same tree; ratio = find's time over ours
//    (1.0: as fast);
//  - the index's cost in a first backup of 5,000 and of 20,000 small files: the run's own
//    index calls (an acceptance per file, a flush to disk every 50, the fold at the end),
//    with the bytes they wrote to the index's files (exact) and the processor time of the
//    work (the thread's own: the waits for the disk's syncs, which a busy disk stretches
//    at will, are not part of it: one round is enough, as other processes' load does not
//    lengthen it). Both must grow with the file count; the elapsed time, syncs included,
//    is printed beside them.
// Optimised code fails when the walk is slower than find or when the index's bytes or
// work grow faster than the files; unoptimised code only prints.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "backup/backup_index.h"
#include "backup/backup_run.h"
#include "backup/backup_walk.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int folders = 100;
constexpr int files_per_folder = 1'000;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of five runs, so a passing hiccup of a shared machine does not decide.
double best_of_five(const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) best = std::min(best, seconds_of(work));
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

// The processor time the calling thread has used, in seconds: its own work, system calls
// included, without the time it waited.
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct IndexCost {
  double seconds = 0;  // elapsed, syncs included
  double work = 0;     // the thread's processor time
  std::uint64_t bytes = 0;
  int flushes = 0;  // journal appends, each synced, before the fold's write
};

// What a first backup of `count` files does to the index, in the run's order.
IndexCost first_backup_index(const fs::path& data, int count) {
  fs::remove_all(data);
  fs::create_directories(data);
  const auto path = data / velmo::backup::index_file_name;
  IndexCost cost;
  const double work_start = thread_seconds();
  cost.seconds = seconds_of([&] {
    auto index = velmo::backup::open_run_index(path);
    for (int i = 0; i < count; ++i) {
      const std::string key = "Documents/dossier-" + std::to_string(i / files_per_folder) + "/fichier-" +
                              std::to_string(i % files_per_folder) + ".txt";
      index.accepted(key,
                     {static_cast<std::uint64_t>(1 + i % 4), 1'700'000'000'000ull + static_cast<std::uint64_t>(i)});
      if ((i + 1) % velmo::backup::index_write_every == 0) {
        (void)index.flush();
        ++cost.flushes;
      }
    }
    (void)index.flush();
    (void)index.finish();
    cost.bytes = index.bytes_written();
  });
  cost.work = thread_seconds() - work_start;
  return cost;
}

}  // namespace

int main() {
  const bool optimised = VELMO_BENCH_OPTIMISED == 1;
  const fs::path temp = fs::temp_directory_path() / ("velmo-backup-index-bench-" + std::to_string(::getpid()));
  fs::create_directories(temp);
  const auto tree = temp / "Documents";
  make_tree(tree);
  const velmo::backup::BackupRoots roots = {{tree, "Documents"}};

  // The index of a completed run: every walked file, as accepted.
  const auto data = temp / "data";
  fs::create_directories(data);
  const auto index_path = data / velmo::backup::index_file_name;
  {
    velmo::backup::BackupIndex index;
    for (const auto& file : velmo::backup::walk_backup_folders(roots).files) {
      index[file.key] = {file.size, file.modified_ms};
    }
    if (!velmo::backup::write_backup_index(index_path, index)) return 2;
  }
  std::uint64_t unchanged = 0;
  std::size_t walked = 0;
  double ours = 1e9;
  for (int i = 0; i < 5; ++i) {
    // The result is let go outside the measure: freeing it is no part of the walk.
    std::optional<velmo::backup::WalkComparison> comparison;
    ours = std::min(ours, seconds_of([&] { comparison.emplace(velmo::backup::walk_and_compare(roots, index_path)); }));
    unchanged = comparison->unchanged;
    walked = comparison->walk.files.size();
  }
  const double find =
      best_of_five([&] { (void)run_shell("find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null"); });
  const double walk_ratio = find / ours;
  std::ostringstream report;
  report << "walk+index of " << walked << " files (" << unchanged << " unchanged): ours " << ours << " s, find " << find
         << " s, ratio " << walk_ratio << "\n";

  const IndexCost small = first_backup_index(temp / "first-5000", 5'000);
  const IndexCost large = first_backup_index(temp / "first-20000", 20'000);
  const double bytes_growth =
      static_cast<double>(large.bytes) / static_cast<double>(std::max<std::uint64_t>(small.bytes, 1));
  const double time_growth = large.seconds / std::max(small.seconds, 1e-9);
  const double work_growth = large.work / std::max(small.work, 1e-9);
  for (const auto* cost : {&small, &large}) {
    report << "first backup, index of " << (cost == &small ? 5'000 : 20'000) << " files: " << cost->bytes
           << " bytes written, work " << cost->work << " s of processor, " << cost->seconds << " s elapsed with "
           << cost->flushes << " synced flushes and the fold\n";
  }
  report << "growth for 4x the files: bytes " << bytes_growth << "x, work " << work_growth << "x (judged; goal <= 4.5x"
         << " and <= 8x), elapsed with the syncs " << time_growth << "x (printed only)\n";
  fs::remove_all(temp);
  std::cout << report.str();
  // Kept beside the shell bench's figures, which scripts/test prints after the run.
  fs::create_directories(VELMO_ARTIFACTS_DIR);
  std::ofstream(fs::path(VELMO_ARTIFACTS_DIR) / "bench-backup-index.txt") << report.str();

  const bool complete = walked == folders * files_per_folder && unchanged == walked;
  if (!complete) std::cout << "the comparison did not find every file unchanged\n";
  if (!optimised) return complete ? 0 : 1;
  // Linear: 4x the files writes about 4x the bytes and costs about 4x the work (the work's
  // limit leaves room for the caches of a loaded machine). The syncs' waits are the disk's.
  const bool linear = bytes_growth <= 4.5 && work_growth <= 8.0;
  return complete && walk_ratio >= 1.0 && linear ? 0 : 1;
}
