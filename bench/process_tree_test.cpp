// The bench's reading of /proc: the process tree, its memory and processor time, and the
// far ends of its sockets.
#include "process_tree.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "idle_measure.h"

extern char** environ;

namespace velmo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A shell script as a child, ended with its whole group at the end.
class Script {
 public:
  explicit Script(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int result = posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) pid_ = -1;
  }
  ~Script() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names(const TreeSample& sample) {
  std::vector<std::string> list;
  for (const ProcessSample& process : sample.processes) list.push_back(process.name);
  return list;
}

TEST(ProcessTree, FindsDescendantsWhateverTheirNamesHold) {
  // A name with brackets and a blank, which /proc/<pid>/stat prints as it is.
  TempFolder folder;
  const fs::path odd = folder.path() / "busy) (x";
  fs::create_symlink("/bin/sleep", odd);
  Script script("'" + odd.string() + "' 30 & (sleep 30 & wait) & wait");
  ASSERT_GT(script.pid(), 0);
  // A forked shell counts in the tree before it has become the program it runs: the sample
  // is taken once both sleeps carry their own names.
  std::optional<TreeSample> sample;
  ASSERT_TRUE(eventually([&] {
    sample = sample_tree(script.pid());
    if (!sample || sample->processes.size() != 4) return false;
    const auto listed = names(*sample);
    return std::count(listed.begin(), listed.end(), "sleep") == 1 &&
           std::count(listed.begin(), listed.end(), "busy) (x") == 1;
  })) << (sample ? testing::PrintToString(names(*sample)) : "no sample");
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->processes.size(), 4u);
  EXPECT_EQ(sample->processes.front().pid, script.pid());
  const auto listed = names(*sample);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "busy) (x"), 1) << testing::PrintToString(listed);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "sleep"), 1) << testing::PrintToString(listed);
  for (const ProcessSample& process : sample->processes) {
    EXPECT_GT(process.pss_kb, 0u) << process.name;
    EXPECT_GE(process.rss_kb, process.pss_kb) << process.name;
  }
  EXPECT_EQ(sample->pss_kb(), [&] {
    std::uint64_t total = 0;
    for (const ProcessSample& process : sample->processes) total += process.pss_kb;
    return total;
  }());
}

double ticks_between(const TreeSample& from, const TreeSample& to) {
  return static_cast<double>(to.cpu_ticks() - from.cpu_ticks()) / ticks_per_second();
}

TEST(ProcessTree, KeepsTheTimeOfAHelperThatEnded) {
  // The helper spins until told to stop, then ends and is reaped by the shell: its time
  // moves to the shell's children's time and the tree's total must not fall.
  TempFolder folder;
  const fs::path stop = folder.path() / "stop";
  Script script("(while [ ! -e '" + stop.string() + "' ]; do :; done); sleep 30");
  ASSERT_GT(script.pid(), 0);
  std::uint64_t while_spinning = 0;
  std::optional<TreeSample> spinning;
  ASSERT_TRUE(eventually([&] {
    spinning = sample_tree(script.pid());
    if (!spinning || spinning->processes.size() != 2 || spinning->processes[1].name != "sh") return false;
    while_spinning = spinning->cpu_ticks();
    return while_spinning >= 5;
  }));
  std::ofstream(stop).put('\n');
  ASSERT_TRUE(eventually([&] {
    const auto sample = sample_tree(script.pid());
    return sample && sample->processes.size() == 2 && sample->processes[1].name == "sleep";
  }));
  const auto after = sample_tree(script.pid());
  ASSERT_TRUE(after);
  EXPECT_GE(after->cpu_ticks(), while_spinning);
  // The spinner's clock went with it: the time between falls back to the tree's ticks.
  const CpuUse used = cpu_used(*spinning, *after);
  EXPECT_FALSE(used.precise);
  EXPECT_NEAR(used.seconds, ticks_between(*spinning, *after), 1e-9);
}

TEST(ProcessTree, ReadsATreesProcessorTimeInNanoseconds) {
  // A shell that spins, measured twice: the clocks say what the ticks say, finer.
  Script script("while :; do :; done");
  ASSERT_GT(script.pid(), 0);
  ASSERT_TRUE(eventually([&] { return sample_tree(script.pid()).has_value(); }));
  const auto from = sample_tree(script.pid());
  const auto wall_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(from);
  // Sampled again once the shell has had a tenth of a second of processor, however long a
  // busy machine takes to give it that; one shell cannot use more than the time between.
  std::optional<TreeSample> to;
  ASSERT_TRUE(eventually([&] {
    to = sample_tree(script.pid());
    return to && cpu_used(*from, *to).seconds >= 0.1;
  }));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_from).count();
  ASSERT_TRUE(from->processes.front().cpu_ns && to->processes.front().cpu_ns);
  const CpuUse used = cpu_used(*from, *to);
  EXPECT_TRUE(used.precise);
  EXPECT_GE(used.seconds, 0.1);
  EXPECT_LE(used.seconds, wall + 0.01);
  // Each reading of ticks lies up to one tick under the clock's.
  EXPECT_NEAR(used.seconds, ticks_between(*from, *to), 2.5 / ticks_per_second());
}

// The calling thread's own processor time.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Spins on a thread of its own for `duration` of processor time (not of the wall clock: a
// busy machine may leave it waiting for a processor), then ends.
void spin_for(std::chrono::nanoseconds duration) {
  std::thread spinner([duration] {
    const auto start = thread_cpu_time();
    std::atomic<std::uint64_t> work{0};
    while (thread_cpu_time() - start < duration) work.fetch_add(1, std::memory_order_relaxed);
  });
  spinner.join();
}

TEST(ProcessTree, KeepsTheTimeOfAThreadThatEnded) {
  // The thread's own figures go with it; the process's clock keeps its time.
  const auto from = sample_tree(getpid());
  spin_for(200ms);
  const auto to = sample_tree(getpid());
  ASSERT_TRUE(from && to);
  const CpuUse used = cpu_used(*from, *to);
  EXPECT_TRUE(used.precise);
  EXPECT_GE(used.seconds, 0.2);
  EXPECT_NEAR(used.seconds, ticks_between(*from, *to), 2.5 / ticks_per_second());
}

TEST(ProcessTree, CountsTheSleepsOfEachThreadByName) {
  // A named thread sleeps 40 times between the samples, then waits to be let go.
  std::atomic<int> phase{0};
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "velmo-sleeper");
    phase = 1;
    while (phase.load() == 1) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 40; ++i) std::this_thread::sleep_for(2ms);
    phase = 3;
    while (phase.load() == 3) std::this_thread::sleep_for(1ms);
  });
  auto find = [](const std::optional<TreeSample>& sample) -> const ThreadSample* {
    if (!sample) return nullptr;
    for (const ThreadSample& thread : sample->processes.front().threads) {
      if (thread.name == "velmo-sleeper") return &thread;
    }
    return nullptr;
  };
  std::optional<TreeSample> from;
  ASSERT_TRUE(eventually([&] {
    from = sample_tree(getpid());
    return find(from) != nullptr;
  }));
  // The sleeps it makes until the second phase starts come before the 40 counted.
  phase = 2;
  EXPECT_TRUE(eventually([&] { return phase.load() == 3; }));
  const auto to = sample_tree(getpid());
  phase = 4;
  sleeper.join();
  const ThreadSample* was = find(from);
  const ThreadSample* now = find(to);
  ASSERT_TRUE(was && now);
  EXPECT_EQ(was->tid, now->tid);
  EXPECT_GE(now->sleeps - was->sleeps, 40u);
  EXPECT_LT(now->sleeps - was->sleeps, 200u) << "only its own sleeps";
  const auto main = std::find_if(to->processes.front().threads.begin(), to->processes.front().threads.end(),
                                 [](const ThreadSample& thread) { return thread.tid == getpid(); });
  ASSERT_NE(main, to->processes.front().threads.end()) << "the main thread is listed";
  EXPECT_GT(main->cpu_ns, 0u);
}

TEST(ProcessTree, AGoneRootHasNoSample) {
  pid_t gone = 0;
  {
    Script script("exit 0");
    ASSERT_GT(script.pid(), 0);
    gone = script.pid();
  }
  EXPECT_FALSE(sample_tree(gone));
}

TEST(ProcessTree, AddressesOnThisMachineAreNotOutside) {
  // As the kernel prints them on a little-endian machine.
  const struct {
    const char* field;
    const char* outside;
  } cases[] = {
      {"0100007F:1F90", ""},                          // 127.0.0.1:8080
      {"0200007F:0035", ""},                          // 127.0.0.2:53
      {"00000000:0000", ""},                          // not connected
      {"0F02000A:01BB", "10.0.2.15:443"},             //
      {"0100A8C0:0035", "192.168.0.1:53"},            //
      {"00000000000000000000000000000000:0000", ""},  // ::
      {"00000000000000000000000001000000:1F90", ""},  // ::1
      {"0000000000000000FFFF00000100007F:0050", ""},  // ::ffff:127.0.0.1
      {"0000000000000000FFFF00000F02000A:01BB", "[0000000000000000FFFF00000F02000A]:443"},
      {"B80D0120000000000000000001000000:01BB", "[B80D0120000000000000000001000000]:443"},  // 2001:db8::1
      {"00000000000000000000000002000000:0050", "[00000000000000000000000002000000]:80"},   // ::2
      {"zz:1", "zz:1"},          // unreadable: shown as it is
      {"0100007F", "0100007F"},  // no port
  };
  for (const auto& c : cases) EXPECT_EQ(outside_address(c.field), c.outside) << c.field;
}

TEST(ProcessTree, SeesTheFarEndOfAProcessSocket) {
  const int listener = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  char expected[16];
  std::snprintf(expected, sizeof expected, "0100007F:%04X", ntohs(address.sin_port));
  const auto peers = socket_peers({getpid()});
  EXPECT_NE(std::find(peers.begin(), peers.end(), expected), peers.end()) << testing::PrintToString(peers);
  EXPECT_TRUE(outside_peers({getpid()}).empty());
  close(sender);
  close(listener);
}

TEST(IdleMeasure, AveragesRoundsByProcessAndThreadName) {
  IdleFigures first;
  first.settled = true;
  first.cpu_precise = true;
  first.settle_seconds = 3;
  first.pss_mb = 100;
  first.rss_mb = 200;
  first.cpu_percent = 0.4;
  first.wakes_per_second = 10;
  first.processes = {{"prog", 60, 0.1}, {"WebKitWebProcess", 40, 0.3}};
  first.threads = {{"prog", "main", 1, 4, 0.05}, {"WebKitWebProcess", "HeapHelper", 7, 6, 0.02}};
  IdleFigures second = first;
  second.settled = false;
  second.settle_seconds = 30;
  second.pss_mb = 120;
  second.cpu_percent = 0.6;
  second.wakes_per_second = 20;
  second.processes = {{"prog", 70, 0.2}};  // the engine missing from this round counts 0
  second.threads = {{"prog", "main", 1, 6, 0.07}, {"prog", "velmo-liveness", 1, 20, 0.01}};

  const IdleFigures mean = mean_of({first, second});
  EXPECT_FALSE(mean.settled);
  EXPECT_TRUE(mean.cpu_precise);
  EXPECT_DOUBLE_EQ(mean.settle_seconds, 30);
  EXPECT_DOUBLE_EQ(mean.pss_mb, 110);
  EXPECT_DOUBLE_EQ(mean.rss_mb, 200);
  EXPECT_DOUBLE_EQ(mean.cpu_percent, 0.5);
  EXPECT_DOUBLE_EQ(mean.wakes_per_second, 15);
  ASSERT_EQ(mean.processes.size(), 2u);
  EXPECT_EQ(mean.processes[0].name, "prog");
  EXPECT_DOUBLE_EQ(mean.processes[0].pss_mb, 65);
  EXPECT_DOUBLE_EQ(mean.processes[0].cpu_percent, 0.15);
  EXPECT_DOUBLE_EQ(mean.processes[1].cpu_percent, 0.15);
  ASSERT_EQ(mean.threads.size(), 3u);
  // Most wakes first.
  EXPECT_EQ(mean.threads[0].thread, "velmo-liveness");
  EXPECT_DOUBLE_EQ(mean.threads[0].wakes_per_second, 10);
  EXPECT_EQ(mean.threads[1].thread, "main");
  EXPECT_DOUBLE_EQ(mean.threads[1].wakes_per_second, 5);
  EXPECT_DOUBLE_EQ(mean.threads[1].cpu_percent, 0.06);
  EXPECT_EQ(mean.threads[2].count, 7);
  EXPECT_TRUE(mean_of({}).processes.empty());
}

TEST(ProcessorLoad, TellsTheMeasuresOwnTimeFromOtherWork) {
  // 4 processors over one second (400 ticks at 100 a second), 300 of them busy, 100 of
  // those the measure's own: half of the time went to other work.
  const double tick = 1.0 / ticks_per_second();
  const ProcessorTimes from{1'000, 10'000, 4};
  const struct {
    double busy_ticks;
    double own_seconds;
    double share;
  } cases[] = {
      {300, 100 * tick, 0.5},
      {300, 0, 0.75},
      {300, 400 * tick, 0},  // own time counted a little high: never below nothing
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    const ProcessorTimes to{from.busy_ticks + static_cast<std::uint64_t>(c.busy_ticks), from.total_ticks + 400, 4};
    EXPECT_NEAR(others_share(from, to, c.own_seconds), c.share, 1e-9) << c.busy_ticks << " busy";
  }
  EXPECT_EQ(others_share(from, from, 0), 0);  // no time between the samples
}

TEST(ProcessorLoad, CountsAnotherProgramsWorkOnTheseProcessors) {
  // A spinner that is not this process's descendant (its shell ends at once): its time is
  // other work, read from the processors' counters whatever else the machine does.
  const fs::path pid_file = fs::temp_directory_path() / ("velmo-spinner-" + std::to_string(getpid()));
  fs::remove(pid_file);
  Script script("sh -c 'while :; do :; done' & echo $! > '" + pid_file.string() + "'");
  ASSERT_GT(script.pid(), 0);
  pid_t spinner = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(pid_file) >> spinner;
    const auto ours = process_tree(getpid());
    return spinner > 0 && std::find(ours.begin(), ours.end(), spinner) == ours.end() &&
           sample_tree(spinner).has_value();
  }));
  const auto from = sample_processors();
  const auto spin_from = sample_tree(spinner);
  const auto own_from = sample_tree(getpid());
  ASSERT_TRUE(from && spin_from && own_from);
  std::optional<TreeSample> spin_to;
  ASSERT_TRUE(eventually([&] {
    spin_to = sample_tree(spinner);
    return spin_to && cpu_used(*spin_from, *spin_to).seconds >= 0.5;
  }));
  const auto to = sample_processors();
  const auto own_to = sample_tree(getpid());
  ASSERT_TRUE(to && own_to);
  const double spun = cpu_used(*spin_from, *spin_to).seconds;
  const double others = others_share(*from, *to, cpu_used(*own_from, *own_to).seconds) *
                        static_cast<double>(to->total_ticks - from->total_ticks) / ticks_per_second();
  // Each processor's counter is read to the tick, twice.
  EXPECT_GE(others, spun - 2.0 * from->processors / ticks_per_second());
  EXPECT_GT(from->processors, 0);
  fs::remove(pid_file);
}

// Work on the machine's other processors is read apart from the bench's own: a spinner
// pinned outside this process's processors shows in the others' counters and not in its own.
TEST(ProcessorLoad, TellsTheMachinesOtherProcessorsApart) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int count = CPU_COUNT(&allowed);
  if (count < 2) GTEST_SKIP() << "one processor: no other to keep busy";
  int first = 0, last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(first, &allowed)) ++first;
  while (!CPU_ISSET(last, &allowed)) --last;
  // This process on its first processor, the spinner on its last.
  cpu_set_t own;
  CPU_ZERO(&own);
  CPU_SET(first, &own);
  ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
  const auto rest_from = sample_processors(ProcessorSet::Others);
  const auto from = sample_processors();
  ASSERT_TRUE(rest_from && from);
  EXPECT_EQ(from->processors, 1);
  EXPECT_EQ(rest_from->processors, std::thread::hardware_concurrency() - 1);
  const pid_t spinner = fork();
  if (spinner == 0) {
    cpu_set_t there;
    CPU_ZERO(&there);
    CPU_SET(last, &there);
    sched_setaffinity(0, sizeof there, &there);
    for (;;) {
    }
  }
  ASSERT_GT(spinner, 0);
  std::optional<TreeSample> spun_from, spun_to;
  ASSERT_TRUE(eventually([&] { return (spun_from = sample_tree(spinner)).has_value(); }));
  ASSERT_TRUE(eventually([&] {
    spun_to = sample_tree(spinner);
    return spun_to && cpu_used(*spun_from, *spun_to).seconds >= 0.5;
  }));
  const auto rest_to = sample_processors(ProcessorSet::Others);
  kill(spinner, SIGKILL);
  waitpid(spinner, nullptr, 0);
  sched_setaffinity(0, sizeof allowed, &allowed);
  ASSERT_TRUE(rest_to);
  const double rest_busy = static_cast<double>(rest_to->busy_ticks - rest_from->busy_ticks) / ticks_per_second();
  EXPECT_GE(rest_busy, cpu_used(*spun_from, *spun_to).seconds - 2.0 * rest_to->processors / ticks_per_second());
}

}  // namespace
}  // namespace velmo::bench
