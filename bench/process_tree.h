// What a running program costs, read from /proc: the program and every process it started
// (the web engine's WebKitWebProcess and WebKitNetworkProcess), with each one's memory
// (proportional, PSS, and resident, RSS), the processor time it used and, per thread, how
// often it went to sleep and how much processor time it used.
//
// Processor time comes from each process's CPU-time clock, in nanoseconds, which keeps
// the time of its threads that ended; the clock ticks of /proc/<pid>/stat (10 ms) are
// the fallback, and also what carries the time of helpers that ended and were reaped
// (their parent's cutime and cstime), which no clock of a live process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::bench {

struct ThreadSample {
  pid_t tid = 0;
  std::string name;          // its comm ("gmain", "WebCore: Scrolling")
  std::uint64_t sleeps = 0;  // voluntary_ctxt_switches: each one a wake-up later
  std::uint64_t cpu_ns = 0;  // first field of its schedstat (0 when the kernel keeps none)
};

struct ProcessSample {
  pid_t pid = 0;
  std::string name;                     // the executable's file name ("WebKitWebProcess")
  std::uint64_t pss_kb = 0;             // "Pss:" of smaps_rollup
  std::uint64_t rss_kb = 0;             // "Rss:": unlike PSS, the same whatever other programs map
  std::uint64_t cpu_ticks = 0;          // utime + stime + cutime + cstime: reaped children stay counted
  std::uint64_t child_ticks = 0;        // cutime + cstime alone
  std::optional<std::uint64_t> cpu_ns;  // its CPU-time clock: every thread, live or ended
  std::vector<ThreadSample> threads;
};

struct TreeSample {
  std::chrono::steady_clock::time_point at;
  std::vector<ProcessSample> processes;  // the root first

  std::uint64_t pss_kb() const;
  std::uint64_t rss_kb() const;
  std::uint64_t cpu_ticks() const;
};

// Processor time used between two samples, in seconds; `precise` when it comes from the
// CPU-time clocks, false when it had to fall back to clock ticks.
struct CpuUse {
  double seconds = 0;
  bool precise = false;
};

// One process between two samples (`from` null: the process started in between). Its clock
// when both samples hold one and it reaped no helper in between, else its ticks.
CpuUse cpu_used(const ProcessSample* from, const ProcessSample& to);

// The whole tree between two samples: the processes' clocks when every process of `from`
// is still there and each one's clock can be used, else the tree's ticks (a process that
// ended took its clock with it; its reaper's ticks hold its time).
CpuUse cpu_used(const TreeSample& from, const TreeSample& to);

// The process of `sample` with this pid, or null.
const ProcessSample* find_process(const TreeSample& sample, pid_t pid);

// The root and its descendants, through the parent of every process in /proc.
std::vector<pid_t> process_tree(pid_t root);

// Every process of the tree; nullopt when the root is gone or its figures cannot be read.
std::optional<TreeSample> sample_tree(pid_t root);

// The executable's file name of a running process ("WebKitWebProcess"); empty once gone.
std::string process_name(pid_t pid);

// Keeps every thread of the process on one processor; false when one could not be moved.
bool keep_on_processor(pid_t pid, int processor);

// Clock ticks of /proc/<pid>/stat per second.
double ticks_per_second();

// The processor time of the processors this process may run on, from /proc/stat, in clock
// ticks: all of it, and the part spent running anything (not idle, not waiting for a disk).
struct ProcessorTimes {
  std::uint64_t busy_ticks = 0;
  std::uint64_t total_ticks = 0;
  int processors = 0;
};
// The processors this process may run on, or the machine's others (none: nullopt).
enum class ProcessorSet { Own, Others };
std::optional<ProcessorTimes> sample_processors(ProcessorSet which = ProcessorSet::Own);

// The share (0 to 1) of those processors' time between two samples that went to other
// work than `own_seconds`, the processor time the measure itself used meanwhile.
double others_share(const ProcessorTimes& from, const ProcessorTimes& to, double own_seconds);

// One address of /proc/net/{tcp,udp}[6] ("0100007F:1F90", or 32 hex digits and a port for
// IPv6, the words in host order) in readable form; empty when it is loopback or unspecified.
std::string outside_address(std::string_view kernel_field);

// The far ends of the processes' TCP and UDP sockets, as /proc/net prints them.
std::vector<std::string> socket_peers(const std::vector<pid_t>& pids);

// The far ends outside loopback of the processes' TCP and UDP sockets ("203.0.113.7:443");
// empty when every socket stays on this machine.
std::vector<std::string> outside_peers(const std::vector<pid_t>& pids);

}  // namespace velmo::bench
