// What a running program costs, read from /proc: the program and every process it started
// (the web engine's WebKitWebProcess and WebKitNetworkProcess), with each one's memory
// (proportional, PSS, and resident, RSS) and the processor time it used.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::bench {

struct ProcessSample {
  pid_t pid = 0;
  std::string name;             // the executable's file name ("WebKitWebProcess")
  std::uint64_t pss_kb = 0;     // "Pss:" of smaps_rollup
  std::uint64_t rss_kb = 0;     // "Rss:": unlike PSS, the same whatever other programs map
  std::uint64_t cpu_ticks = 0;  // utime + stime + cutime + cstime: reaped children stay counted
};

struct TreeSample {
  std::chrono::steady_clock::time_point at;
  std::vector<ProcessSample> processes;  // the root first

  std::uint64_t pss_kb() const;
  std::uint64_t rss_kb() const;
  std::uint64_t cpu_ticks() const;
};

// The root and its descendants, through the parent of every process in /proc.
std::vector<pid_t> process_tree(pid_t root);

// Every process of the tree; nullopt when the root is gone or its figures cannot be read.
std::optional<TreeSample> sample_tree(pid_t root);

// Clock ticks of /proc/<pid>/stat per second.
double ticks_per_second();

// One address of /proc/net/{tcp,udp}[6] ("0100007F:1F90", or 32 hex digits and a port for
// IPv6, the words in host order) in readable form; empty when it is loopback or unspecified.
std::string outside_address(std::string_view kernel_field);

// The far ends of the processes' TCP and UDP sockets, as /proc/net prints them.
std::vector<std::string> socket_peers(const std::vector<pid_t>& pids);

// The far ends outside loopback of the processes' TCP and UDP sockets ("203.0.113.7:443");
// empty when every socket stays on this machine.
std::vector<std::string> outside_peers(const std::vector<pid_t>& pids);

}  // namespace velmo::bench
