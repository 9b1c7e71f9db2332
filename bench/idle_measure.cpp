/*
 * Waits for a program to show its page and go quiet, then works out from samples of its process
 * tree what it costs while idle. Each sample goes through checked_sample, so an ended program or a
 * socket beyond loopback stops the measure with an error. The settling's last sample is also the
 * window's first: processor figures come from the window's first and last samples, memory from the
 * one with the median PSS. mean_of then folds several rounds of such figures into one.
 */
#include "idle_measure.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <thread>

#include "process_tree.h"

namespace velmo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Settled: the options' quiet seconds in a row (3 by default), each under their quiet share
// of one core (1 % by default) for the whole tree, or, where they ask for it, the mean of the
// last quiet seconds under that share. An idle tree shown uses about half that;
// a page still busy after its start (the signed-in home calls its native side some 16 times
// a second for several seconds) uses more, and is waited for.
constexpr auto kMemoryEvery = 5s;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// An empty span gives 0 instead of a division by zero. The share is of one core: 0.05 s used over
// 2 s is 2.5 %, and a tree busy on several cores can pass 100 %.
double percent_of(const CpuUse& used, double seconds) { return seconds > 0 ? used.seconds / seconds * 100.0 : 0.0; }

std::expected<TreeSample, std::string> checked_sample(pid_t program, const std::function<bool()>& running) {
  // Asked first, so that a program that ended is reported as such and not as an unreadable tree.
  if (!running()) return std::unexpected(std::string("the program ended"));
  auto sample = sample_tree(program);
  if (!sample) return std::unexpected(std::string("its processes could not be read"));
  std::vector<pid_t> pids;
  for (const ProcessSample& process : sample->processes) pids.push_back(process.pid);
  if (const auto peers = outside_peers(pids); !peers.empty()) {
    std::string list;
    for (const std::string& peer : peers) list += (list.empty() ? "" : ", ") + peer;
    return std::unexpected("a socket reaches beyond loopback (" + list + ")");
  }
  return *sample;
}

// Memory of the median sample, processor time over the window, summed by executable name
// in the order the tree lists them (the program first).
std::vector<ProcessShare> shares(const TreeSample& start, const TreeSample& memory, const TreeSample& end) {
  std::vector<ProcessShare> list;
  // Finds the entry of that name or appends one. The reference holds only until the next call,
  // whose push_back may move the list.
  auto entry = [&](const std::string& name) -> ProcessShare& {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessShare& share) { return share.name == name; });
    if (it != list.end()) return *it;
    list.push_back({name, 0, 0});
    return list.back();
  };
  for (const ProcessSample& process : memory.processes) entry(process.name).pss_mb += process.pss_kb / 1024.0;
  const double seconds = seconds_between(start.at, end.at);
  // A process absent from the start sample counts from zero; one gone before the last sample adds
  // no processor time here, though its memory may already be listed.
  for (const ProcessSample& process : end.processes) {
    entry(process.name).cpu_percent += percent_of(cpu_used(find_process(start, process.pid), process), seconds);
  }
  return list;
}

// Wakes and processor time per thread name over the window, the threads that started in
// it counted from their start; most wakes first.
std::vector<ThreadShare> thread_shares(const TreeSample& start, const TreeSample& end) {
  std::vector<ThreadShare> list;
  const double seconds = seconds_between(start.at, end.at);
  if (seconds <= 0) return list;
  for (const ProcessSample& process : end.processes) {
    const ProcessSample* before = find_process(start, process.pid);
    for (const ThreadSample& thread : process.threads) {
      const ThreadSample* was = nullptr;
      if (before != nullptr) {
        for (const ThreadSample& candidate : before->threads) {
          if (candidate.tid == thread.tid) was = &candidate;
        }
      }
      auto it = std::find_if(list.begin(), list.end(), [&](const ThreadShare& share) {
        return share.process == process.name && share.thread == thread.name;
      });
      if (it == list.end()) it = list.insert(list.end(), ThreadShare{process.name, thread.name, 0, 0, 0});
      // The min keeps the unsigned subtraction from wrapping when the later counter is the lower
      // one: 40 now against 100 before gives 0, not a huge number.
      const std::uint64_t sleeps = thread.sleeps - std::min(thread.sleeps, was ? was->sleeps : 0);
      const std::uint64_t ns = thread.cpu_ns - std::min(thread.cpu_ns, was ? was->cpu_ns : 0);
      it->count += 1;
      it->wakes_per_second += static_cast<double>(sleeps) / seconds;
      it->cpu_percent += static_cast<double>(ns) / 1e9 / seconds * 100.0;
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const ThreadShare& a, const ThreadShare& b) { return a.wakes_per_second > b.wakes_per_second; });
  return list;
}

}  // namespace

IdleFigures mean_of(const std::vector<IdleFigures>& rounds) {
  IdleFigures mean;
  if (rounds.empty()) return mean;
  const double n = static_cast<double>(rounds.size());
  // Both start true because a round can only clear them; an empty list has already returned with
  // both false.
  mean.settled = true;
  mean.cpu_precise = true;
  for (const IdleFigures& round : rounds) {
    mean.settle_seconds = std::max(mean.settle_seconds, round.settle_seconds);
    mean.settled = mean.settled && round.settled;
    mean.cpu_precise = mean.cpu_precise && round.cpu_precise;
    mean.pss_mb += round.pss_mb / n;
    mean.rss_mb += round.rss_mb / n;
    mean.cpu_percent += round.cpu_percent / n;
    mean.wakes_per_second += round.wakes_per_second / n;
    for (const ProcessShare& process : round.processes) {
      auto it = std::find_if(mean.processes.begin(), mean.processes.end(),
                             [&](const ProcessShare& share) { return share.name == process.name; });
      if (it == mean.processes.end()) it = mean.processes.insert(mean.processes.end(), {process.name, 0, 0});
      // Dividing by all the rounds is what makes an absence count as 0: 30 MB in one round of
      // three adds 10 MB to the mean.
      it->pss_mb += process.pss_mb / n;
      it->cpu_percent += process.cpu_percent / n;
    }
    for (const ThreadShare& thread : round.threads) {
      auto it = std::find_if(mean.threads.begin(), mean.threads.end(), [&](const ThreadShare& share) {
        return share.process == thread.process && share.thread == thread.thread;
      });
      if (it == mean.threads.end())
        it = mean.threads.insert(mean.threads.end(), {thread.process, thread.thread, 0, 0, 0});
      // The largest count, not the mean: rounds with 2, 3 and 3 threads of a name give 3.
      it->count = std::max(it->count, thread.count);
      it->wakes_per_second += thread.wakes_per_second / n;
      it->cpu_percent += thread.cpu_percent / n;
    }
  }
  std::stable_sort(mean.threads.begin(), mean.threads.end(),
                   [](const ThreadShare& a, const ThreadShare& b) { return a.wakes_per_second > b.wakes_per_second; });
  return mean;
}

std::expected<IdleFigures, std::string> measure_idle(pid_t program, const std::function<bool()>& running,
                                                     const std::function<bool()>& ready, const IdleOptions& options) {
  const auto ready_deadline = Clock::now() + options.ready_limit;
  for (;;) {
    if (!running()) return std::unexpected(std::string("the program ended before its page showed"));
    if (ready()) break;
    // Looked at after `ready`, so the page is asked for at least once even with a limit of zero.
    if (Clock::now() >= ready_deadline) {
      return std::unexpected("the page did not show within " + std::to_string(options.ready_limit.count()) + " s");
    }
    std::this_thread::sleep_for(100ms);
  }

  IdleFigures figures;
  const auto ready_at = Clock::now();
  auto previous = checked_sample(program, running);
  if (!previous) return std::unexpected(previous.error());
  // The last seconds' use, for a settling judged on their mean.
  std::deque<std::pair<double, double>> recent;  // processor seconds, wall seconds
  // Counts quiet steps in a row: under a 1 % share, steps of 0.4, 0.6, 1.3, 0.5, 0.2 and 0.7 %
  // take it through 1, 2, 0, 1, 2 and 3. In the average mode it jumps from 0 straight to the full
  // count, which ends the loop.
  for (int quiet = 0; quiet < options.quiet_seconds;) {
    if (Clock::now() - ready_at >= options.settle_limit) break;
    // Timed from the previous sample's own moment, so that the time spent reading /proc does not
    // lengthen the step.
    std::this_thread::sleep_until(previous->at + 1s);
    auto next = checked_sample(program, running);
    if (!next) return std::unexpected(next.error());
    const CpuUse step = cpu_used(*previous, *next);
    const double seconds = seconds_between(previous->at, next->at);
    if (options.quiet_on_average) {
      recent.emplace_back(step.seconds, seconds);
      if (recent.size() > static_cast<std::size_t>(options.quiet_seconds)) recent.pop_front();
      double used = 0, spent = 0;
      for (const auto& [cpu, wall] : recent) {
        used += cpu;
        spent += wall;
      }
      const bool full = recent.size() == static_cast<std::size_t>(options.quiet_seconds);
      // Judged only once the queue is full, on total use over total time: 0.015, 0.005 and 0.004 s
      // over three steps of 1 s make 0.8 %, quiet under a 1 % share although the first step alone
      // was at 1.5 %.
      quiet = full && spent > 0 && used / spent * 100.0 < options.quiet_percent ? options.quiet_seconds : 0;
    } else {
      quiet = percent_of(step, seconds) < options.quiet_percent ? quiet + 1 : 0;
    }
    figures.settled = quiet >= options.quiet_seconds;
    previous = std::move(next);
  }
  figures.settle_seconds = seconds_between(ready_at, previous->at);

  std::vector<TreeSample> samples{*previous};
  const auto start = previous->at;
  // Every moment is reckoned from the start, so late wakes do not add up. A window of 20 s gives
  // samples at 0, 5, 10, 15 and 20 s; one of 23 s also ends at 20, and the shares are taken over
  // the time really covered.
  for (auto at = start + kMemoryEvery; at <= start + options.window; at += kMemoryEvery) {
    std::this_thread::sleep_until(at);
    auto next = checked_sample(program, running);
    if (!next) return std::unexpected(next.error());
    samples.push_back(std::move(*next));
  }
  const TreeSample& first = samples.front();
  const TreeSample& last = samples.back();
  const CpuUse used = cpu_used(first, last);
  figures.cpu_percent = percent_of(used, seconds_between(first.at, last.at));
  figures.cpu_precise = used.precise;
  figures.threads = thread_shares(first, last);
  for (const ThreadShare& share : figures.threads) figures.wakes_per_second += share.wakes_per_second;

  std::vector<const TreeSample*> by_memory;
  // The pointers refer into `samples`, which must not grow from here on.
  for (const TreeSample& sample : samples) by_memory.push_back(&sample);
  std::sort(by_memory.begin(), by_memory.end(),
            [](const TreeSample* a, const TreeSample* b) { return a->pss_kb() < b->pss_kb(); });
  // The middle of five is index 2; of an even number, the upper of the two middle ones. RSS is
  // read from the same sample so that both figures describe one moment.
  const TreeSample& median = *by_memory[by_memory.size() / 2];
  figures.pss_mb = median.pss_kb() / 1024.0;
  figures.rss_mb = median.rss_kb() / 1024.0;
  figures.processes = shares(first, median, last);
  return figures;
}

}  // namespace velmo::bench
