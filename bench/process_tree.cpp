/*
 * Reads the processor time, memory, threads and sockets of a process and its descendants from
 * /proc, and turns pairs of samples into use over a span. sample_tree finds the tree through
 * process_tree and reads each process in turn; cpu_used compares two such samples, by the
 * nanosecond clocks where they suffice and by clock ticks otherwise. sample_processors and
 * others_share do the same for whole processors, while outside_peers picks the sockets that reach
 * beyond loopback. Processes may end between any two reads, so the readers hand back empty or
 * absent values for what has gone.
 */
#include "process_tree.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace velmo::bench {
namespace fs = std::filesystem;

namespace {

// Empty when the file cannot be read: a process may end while its files are read, and
// the stream library throws on such a read.
std::string read_all(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // One read may return only a part, so the loop goes on until a read gives 0 bytes; a read
  // interrupted by a signal is tried again.
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Half a file could pass for a whole one with wrong figures, so a failed read leaves
      // nothing.
      text.clear();
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// Without throwing: a process's folder may go while it is listed.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> list;
  std::error_code error;
  // increment with the error code replaces ++, which would throw. What was listed before an error
  // is kept.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    list.push_back(it->path());
  }
  return list;
}

// Takes the whole text or nothing: "12a", "-1", an empty text and a number past 64 bits all give
// none. Callers use this to pass over the entries of /proc that are not processes.
std::optional<std::uint64_t> parse_number(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after "pid (comm)": the name may hold blanks and
// brackets, so the fields start after its last ')'. fields[0] is the state (field 3).
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  const std::string text = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // Index 14 is the last that cpu_ticks_of reads, so 15 fields let the callers index without
  // checks.
  if (fields.size() < 15) return std::nullopt;
  return fields;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // Index 1 is field 4, the parent's pid.
  const auto parent = parse_number((*fields)[1]);
  if (!parent) return std::nullopt;
  return static_cast<pid_t>(*parent);
}

struct Ticks {
  std::uint64_t own = 0;       // utime + stime
  std::uint64_t children = 0;  // cutime + cstime
};

std::optional<Ticks> cpu_ticks_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // utime, stime, cutime, cstime: fields 14 to 17.
  std::uint64_t values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // Index 0 holds field 3, so field 14 sits at 14 - 3 = 11.
    const auto ticks = parse_number((*fields)[11 + i]);
    if (!ticks) return std::nullopt;
    values[i] = *ticks;
  }
  return Ticks{values[0] + values[1], values[2] + values[3]};
}

// The process's CPU-time clock: the time of all its threads, the ended ones too.
std::optional<std::uint64_t> cpu_clock_ns(pid_t pid) {
  clockid_t clock = 0;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string first_line(std::string text) {
  // Without a line break find gives npos, and substr then keeps the whole text.
  text = text.substr(0, text.find('\n'));
  return text;
}

// The value of "key:\t<number>" in a status file.
std::uint64_t status_number(const std::string& status, std::string_view key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // The match is at the line's start and the colon must follow the key at once, so
    // "voluntary_ctxt_switches" does not pick up the "nonvoluntary_ctxt_switches" line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream value(line.substr(key.size() + 1));
    std::uint64_t number = 0;
    value >> number;
    return number;
  }
  return 0;
}

std::vector<ThreadSample> threads_of(pid_t pid) {
  std::vector<ThreadSample> threads;
  for (const fs::path& task : entries_of(fs::path("/proc") / std::to_string(pid) / "task")) {
    const auto tid = parse_number(task.filename().string());
    if (!tid) continue;
    const std::string status = read_all(task / "status");
    if (status.empty()) continue;  // ended while listed
    ThreadSample thread;
    thread.tid = static_cast<pid_t>(*tid);
    thread.name = first_line(read_all(task / "comm"));
    thread.sleeps = status_number(status, "voluntary_ctxt_switches");
    std::istringstream schedstat(read_all(task / "schedstat"));
    // The first number of schedstat is the thread's time on a processor, in nanoseconds.
    schedstat >> thread.cpu_ns;
    threads.push_back(std::move(thread));
  }
  std::sort(threads.begin(), threads.end(), [](const ThreadSample& a, const ThreadSample& b) { return a.tid < b.tid; });
  return threads;
}

struct Memory {
  std::uint64_t pss_kb = 0;
  std::uint64_t rss_kb = 0;
};

std::optional<Memory> memory_of(pid_t pid) {
  std::istringstream lines(read_all(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
  std::optional<std::uint64_t> pss;
  std::optional<std::uint64_t> rss;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kb = 0;
    // The heading line of smaps_rollup has no number in second place and is passed over here.
    if (!(fields >> key >> kb)) continue;
    if (key == "Pss:") pss = kb;
    if (key == "Rss:") rss = kb;
  }
  if (!pss || !rss) return std::nullopt;
  return Memory{*pss, *rss};
}

std::string name_of(pid_t pid) {
  const std::string command = read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
  // Null bytes separate the arguments in cmdline, so "/usr/bin/tool" followed by "--flag" gives
  // "tool". An ended process not yet reaped has an empty cmdline, and its comm is used instead.
  const std::string first = command.substr(0, command.find('\0'));
  if (!first.empty()) return fs::path(first).filename().string();
  return first_line(read_all(fs::path("/proc") / std::to_string(pid) / "comm"));
}

std::set<std::uint64_t> socket_inodes(pid_t pid) {
  std::set<std::uint64_t> inodes;
  for (const fs::path& entry : entries_of(fs::path("/proc") / std::to_string(pid) / "fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry, error).string();
    if (error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // "socket:[" is 8 characters and "]" one more: "socket:[12345]" has 14, so the number is the
    // 14 - 9 = 5 characters from index 8.
    if (auto inode = parse_number(std::string_view(target).substr(8, target.size() - 9))) inodes.insert(*inode);
  }
  return inodes;
}

}  // namespace

std::uint64_t TreeSample::pss_kb() const {
  std::uint64_t total = 0;
  for (const ProcessSample& process : processes) total += process.pss_kb;
  return total;
}

std::uint64_t TreeSample::rss_kb() const {
  std::uint64_t total = 0;
  for (const ProcessSample& process : processes) total += process.rss_kb;
  return total;
}

std::uint64_t TreeSample::cpu_ticks() const {
  std::uint64_t total = 0;
  for (const ProcessSample& process : processes) total += process.cpu_ticks;
  return total;
}

// Gathers every process under its parent in one pass over /proc, then walks down from the root,
// level by level. The root is listed without being looked up, so a root that has gone shows only
// when sample_tree reads it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const fs::path& entry : entries_of("/proc")) {
    const auto pid = parse_number(entry.filename().string());
    if (!pid) continue;
    if (auto parent = parent_of(static_cast<pid_t>(*pid))) children.emplace(*parent, static_cast<pid_t>(*pid));
  }
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, so it is indexed: push_back may move it and would break an
  // iterator.
  for (std::size_t next = 0; next < tree.size(); ++next) {
    const auto [first, last] = children.equal_range(tree[next]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::optional<TreeSample> sample_tree(pid_t root) {
  TreeSample sample;
  // Taken before the reads, so the span between two samples runs from the start of one to the
  // start of the other.
  sample.at = std::chrono::steady_clock::now();
  for (const pid_t pid : process_tree(root)) {
    const auto ticks = cpu_ticks_of(pid);
    const auto memory = memory_of(pid);
    if (!ticks || !memory) {
      // A helper may end between the listing and the read; the root may not.
      if (pid == root) return std::nullopt;
      continue;
    }
    // cpu_ticks includes the time of children already waited for, and child_ticks repeats that
    // part alone, so that cpu_used can see whether a child was reaped between two samples.
    sample.processes.push_back({pid, name_of(pid), memory->pss_kb, memory->rss_kb, ticks->own + ticks->children,
                                ticks->children, cpu_clock_ns(pid), threads_of(pid)});
  }
  return sample;
}

const ProcessSample* find_process(const TreeSample& sample, pid_t pid) {
  for (const ProcessSample& process : sample.processes) {
    if (process.pid == pid) return &process;
  }
  return nullptr;
}

CpuUse cpu_used(const ProcessSample* from, const ProcessSample& to) {
  const std::uint64_t from_children = from ? from->child_ticks : 0;
  const bool from_clock = from == nullptr || from->cpu_ns.has_value();
  // The clock leaves out reaped children, so it serves only when child_ticks has not moved and
  // both samples have it. A process without an earlier sample counts from zero, its whole life
  // falling in the span.
  if (to.cpu_ns && from_clock && to.child_ticks == from_children) {
    const std::uint64_t start = from ? *from->cpu_ns : 0;
    return {*to.cpu_ns > start ? static_cast<double>(*to.cpu_ns - start) / 1e9 : 0.0, true};
  }
  // A helper reaped by a parent outside the tree takes its time with it.
  const std::uint64_t start = from ? from->cpu_ticks : 0;
  return {to.cpu_ticks > start ? static_cast<double>(to.cpu_ticks - start) / ticks_per_second() : 0.0, false};
}

CpuUse cpu_used(const TreeSample& from, const TreeSample& to) {
  CpuUse total{0, true};
  for (const ProcessSample& process : to.processes) {
    const CpuUse used = cpu_used(find_process(from, process.pid), process);
    total.seconds += used.seconds;
    total.precise = total.precise && used.precise;
  }
  for (const ProcessSample& process : from.processes) {
    // A process that has gone used time after its last sample that its own clock can no longer
    // tell.
    if (find_process(to, process.pid) == nullptr) total.precise = false;
  }
  if (total.precise) return total;
  // Only the whole tree's ticks add up once a helper was reaped, as its time moves to its parent.
  // With a parent at 100 ticks and a helper at 50 that uses 5 more and ends, the parent then shows
  // 155: compared alone it seems to have used 55, while the tree went from 150 to 155, the true 5.
  const std::uint64_t start = from.cpu_ticks();
  const std::uint64_t end = to.cpu_ticks();
  return {end > start ? static_cast<double>(end - start) / ticks_per_second() : 0.0, false};
}

// Gives an empty text for a loopback or all-zero address and a printable one for the rest. A field
// that does not parse comes back as it stands, so outside_peers reports it and does not take it
// for local.
std::string outside_address(std::string_view field) {
  const std::size_t colon = field.find(':');
  const std::string_view address = field.substr(0, colon);
  const auto port = colon == std::string_view::npos ? std::nullopt : parse_number(field.substr(colon + 1), 16);
  if (!port || (address.size() != 8 && address.size() != 32)) return std::string(field);
  // The kernel prints each 32-bit word of the address as the host reads it from memory;
  // the word's bytes, as they lie in memory, are the address's bytes in order.
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < address.size(); at += 8) {
    const auto word = parse_number(address.substr(at, 8), 16);
    if (!word) return std::string(field);
    const auto value = static_cast<std::uint32_t>(*word);
    std::uint8_t in_memory[4];
    // On a little-endian host "0100007F" is the number 0x0100007F, which lies in memory as 7F 00
    // 00 01: the bytes 127, 0, 0, 1. Copying the memory, not shifting the number, gives the right
    // order on either kind of host.
    std::memcpy(in_memory, &value, 4);
    bytes.insert(bytes.end(), in_memory, in_memory + 4);
  }
  auto local_v4 = [](const std::uint8_t* v4) {
    // All zeros is the peer of a socket that is connected to nothing, such as a listening one.
    return v4[0] == 127 || (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
  };
  if (bytes.size() == 4) {
    if (local_v4(bytes.data())) return {};
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]) + ":" + std::to_string(*port);
  }
  // The ten leading zero bytes are common to the unspecified address, the loopback one and IPv4
  // addresses mapped into IPv6; the next six tell them apart.
  const bool zero_prefix = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; });
  const bool zero_to_15 =
      zero_prefix && std::all_of(bytes.begin() + 10, bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_to_15 && (bytes[15] == 0 || bytes[15] == 1)) return {};                                      // :: and ::1
  if (zero_prefix && bytes[10] == 0xff && bytes[11] == 0xff && local_v4(bytes.data() + 12)) return {};  // ::ffff:127.x
  // The address stays in the kernel's 32 hex digits; only the port is turned into decimal.
  return "[" + std::string(address) + "]:" + std::to_string(*port);
}

std::string process_name(pid_t pid) { return name_of(pid); }

// Affinity belongs to each thread, so every one listed is set by itself, and a failure on one does
// not stop the others. Threads started later inherit the mask of the thread that creates them.
bool keep_on_processor(pid_t pid, int processor) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  std::error_code error;
  bool all = true;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    pid_t tid = 0;
    const std::string name = task.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), tid);
    // A name that is no number leaves tid at 0, which sched_setaffinity would take for the calling
    // thread; the check keeps the bench itself from being moved.
    if (tid <= 0 || sched_setaffinity(tid, sizeof(one), &one) != 0) all = false;
  }
  return all && !error;
}

double ticks_per_second() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::optional<ProcessorTimes> sample_processors(ProcessorSet which) {
  cpu_set_t allowed;
  // Pid 0 asks for the calling thread's own mask, which is what divides Own from Others.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::nullopt;
  std::istringstream lines(read_all("/proc/stat"));
  ProcessorTimes times;
  std::string line;
  while (std::getline(lines, line)) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the summed "cpu " line has
    // no number and is left out.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // A line with too few numbers is dropped, and the range is checked before the mask is asked
    // about that processor.
    if (!fields || cpu < 0 || cpu >= CPU_SETSIZE) continue;
    if ((CPU_ISSET(cpu, &allowed) != 0) != (which == ProcessorSet::Own)) continue;
    // Waiting for the disk counts as idle time: it goes into the total below but not into busy.
    const std::uint64_t busy = user + nice + system + irq + softirq + steal;
    times.busy_ticks += busy;
    times.total_ticks += busy + idle + iowait;
    ++times.processors;
  }
  // Also the outcome for Others when the caller may run on every processor.
  if (times.processors == 0) return std::nullopt;
  return times;
}

double others_share(const ProcessorTimes& from, const ProcessorTimes& to, double own_seconds) {
  // Two samples of the same tick, or counters that went back, give 0; the unsigned differences
  // below would otherwise wrap.
  if (to.total_ticks <= from.total_ticks || to.busy_ticks < from.busy_ticks) return 0;
  const double total = static_cast<double>(to.total_ticks - from.total_ticks);
  const double others = static_cast<double>(to.busy_ticks - from.busy_ticks) - own_seconds * ticks_per_second();
  // At 100 ticks a second, 300 busy ticks of 1000 less 2 s of own work leave 100, a share of 0.1.
  // The own time is sampled at slightly other moments and may exceed the busy time, hence the
  // clamp.
  return std::clamp(others / total, 0.0, 1.0);
}

// Matches the socket inodes among the processes' open descriptors with the kernel's tables and
// gives the remote column as printed there. The tables are read through the first pid, so all pids
// must share its network namespace.
std::vector<std::string> socket_peers(const std::vector<pid_t>& pids) {
  if (pids.empty()) return {};
  std::set<std::uint64_t> inodes;
  for (const pid_t pid : pids) inodes.merge(socket_inodes(pid));
  std::vector<std::string> peers;
  // The tables of the processes' network namespace: "sl local remote st queues tr retr uid timeout inode".
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::istringstream lines(read_all(fs::path("/proc") / std::to_string(pids[0]) / "net" / table));
    std::string line;
    // Drops the table's heading row.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> row;
      for (std::string field; fields >> field;) row.push_back(field);
      if (row.size() < 10) continue;
      const auto inode = parse_number(row[9]);
      // Unix sockets have inodes too but no row in these four tables, so they drop out here.
      if (inode && inodes.contains(*inode)) peers.push_back(row[2]);
    }
  }
  return peers;
}

std::vector<std::string> outside_peers(const std::vector<pid_t>& pids) {
  std::vector<std::string> outside;
  for (const std::string& peer : socket_peers(pids)) {
    if (std::string address = outside_address(peer); !address.empty()) outside.push_back(std::move(address));
  }
  return outside;
}

}  // namespace velmo::bench
