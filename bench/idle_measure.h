// The cost of a program left alone once its page has settled: its memory (summed PSS of
// the program and its web-engine processes) and its processor time over an idle window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace velmo::bench {

struct ProcessShare {
  std::string name;
  double pss_mb = 0;
  double cpu_percent = 0;  // of one core
};

// The threads of one name in processes of one name, over the idle window.
struct ThreadShare {
  std::string process;
  std::string thread;
  int count = 0;                // threads of that name
  double wakes_per_second = 0;  // voluntary context switches: each a sleep ended by a wake
  double cpu_percent = 0;       // of one core
};

struct IdleFigures {
  double settle_seconds = 0;  // from ready to settled
  bool settled = false;       // false: the settling time ran out and the window began anyway
  double pss_mb = 0;          // median of the window's samples
  double rss_mb = 0;          // of the same sample
  double cpu_percent = 0;     // of one core, over the window
  bool cpu_precise = false;   // from the CPU-time clocks; false: from 10 ms clock ticks
  double wakes_per_second = 0;
  std::vector<ProcessShare> processes;
  std::vector<ThreadShare> threads;  // most wakes first
};

struct IdleOptions {
  std::chrono::seconds ready_limit{60};
  std::chrono::seconds settle_limit{30};
  std::chrono::seconds window{20};
  // Settled: `quiet_seconds` in a row, each under `quiet_percent` of one core for the whole
  // tree; with `quiet_on_average`, the mean of the last `quiet_seconds` under it.
  double quiet_percent = 1.0;
  int quiet_seconds = 3;
  bool quiet_on_average = false;
};

// The mean of several measures of one program (rounds taken in turn with a baseline's,
// so a change of the machine's load meets both alike): each figure, each process's and
// each thread name's averaged, a process or thread missing from a round counting 0 there;
// settled when every round was; the settling time the longest.
IdleFigures mean_of(const std::vector<IdleFigures>& rounds);

// Waits until `ready` holds (the window shows the page, the icon is registered), then
// until the tree's processor use stays low, then measures over the window. Fails when the
// program ends, when `ready` never holds, when the tree cannot be read, or when a socket
// of the tree reaches beyond loopback. `running` tells whether the program still runs.
std::expected<IdleFigures, std::string> measure_idle(pid_t program, const std::function<bool()>& running,
                                                     const std::function<bool()>& ready, const IdleOptions& options);

}  // namespace velmo::bench
