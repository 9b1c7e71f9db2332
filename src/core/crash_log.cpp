#include "core/crash_log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_config.h"
#include "common/clock.h"
#include "common/files.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"

namespace velmo::core {
namespace {

// Set once by the first install and never released: the hook may run while the process
// is being torn down.
std::atomic<const platform::Paths*> hook_paths{nullptr};
std::atomic<bool> handler_installed{false};
std::terminate_handler previous_handler = nullptr;

// A plain buffer rather than a std::string: a signal handler reads it, and a thread_local
// with a constructor would be built (and its destructor registered) on first use.
constexpr std::size_t label_capacity = 64;
thread_local char thread_label[label_capacity] = {};

// The name a new thread inherits on Linux: the program's own, cut to the kernel's 15 bytes.
std::string_view inherited_thread_name() {
  std::string_view name = program_invocation_short_name;
  return name.substr(0, 15);
}

bool is_main_thread() { return ::gettid() == ::getpid(); }

// The label without allocating: the kept label, "main", the system's name unless it is the
// inherited one, else "?". `system_name` is a buffer of 16 bytes; async-signal-safe.
std::string_view thread_label_into(char* system_name) {
  if (thread_label[0] != '\0') return thread_label;
  if (is_main_thread()) return "main";
  if (::prctl(PR_GET_NAME, system_name, 0, 0, 0) == 0) {
    system_name[15] = '\0';
    const std::string_view name(system_name);
    if (!name.empty() && name != inherited_thread_name()) return name;
  }
  return "?";
}

std::string crash_entry(std::source_location where, std::string_view message) {
  std::string entry = std::to_string(SystemClock::instance().now_ms());
  entry.append(" v").append(build::version).append(" [").append(current_thread_label()).append("] panicked at ");
  entry.append(where.file_name()).append(":").append(std::to_string(where.line()));
  entry.append(":").append(std::to_string(where.column()));
  if (!message.empty()) entry.append(":\n").append(message);
  entry.push_back('\n');
  return entry;
}

void write_crash_entry(const std::filesystem::path& path, std::string_view entry) {
  // Without APPDATA this folder is the application data folder itself, which stays
  // owner-only whoever creates it first.
  [[maybe_unused]] const std::error_code ignored = create_private_folder(path.parent_path());
  struct stat info {};
  const bool too_large =
      ::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > crash_log_max_bytes;
  // A named pipe or a link at the log's path neither holds a panicking thread nor takes
  // the entry elsewhere.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (too_large ? O_TRUNC : O_APPEND);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return;
  // The entry goes out in one piece, so two threads that panic together do not mix lines.
  write_all(fd, entry);
  ::close(fd);
}

void write_entry_for(std::source_location where, std::string_view message) {
  try {
    const platform::Paths* paths = hook_paths.load();
    if (paths == nullptr) return;
    const std::optional<std::filesystem::path> path = crash_log_path(*paths);
    if (!path) return;
    write_crash_entry(*path, crash_entry(where, message));
  } catch (...) {
  }
}

// Where std::terminate was called from is not known to the handler; the entry names the
// handler itself as the location, and the message says what escaped.
[[noreturn]] void crash_log_terminate() {
  try {
    if (claim_final_entry()) report_panic(std::source_location::current(), current_exception_message());
  } catch (...) {
  }
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

// ---- fatal signals ---------------------------------------------------------------------
// Everything a handler needs is prepared when the hook is installed; the handler itself
// calls only async-signal-safe functions (clock_gettime, prctl, mkdir, stat, open, write,
// close, sigaction, raise) on buffers of its own stack and memory that is never freed.

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t fatal_signal_count = std::size(fatal_signals);
struct sigaction previous_actions[fatal_signal_count];

constexpr std::source_location signal_location = std::source_location::current();

struct PreparedEntry {
  char path[PATH_MAX] = {};           // the crash log
  std::size_t folder_length = 0;      // path[0, folder_length) names its folder
  char head[32] = {};                 // " v0.5.3 ["
  char location[PATH_MAX + 64] = {};  // "] panicked at <file>:<line>:<column>:\n"
};

// Published whole by each install and never freed: a handler may be reading an older one.
// Every one stays listed, so none is lost to the process (nor to a leak check).
std::atomic<const PreparedEntry*> prepared_entry{nullptr};
std::vector<const PreparedEntry*>* const every_prepared_entry = new std::vector<const PreparedEntry*>();

// A bounded text buffer on the handler's stack.
struct SignalText {
  char bytes[1024];
  std::size_t size = 0;

  void add(std::string_view text) {
    const std::size_t room = sizeof bytes - size;
    const std::size_t count = text.size() < room ? text.size() : room;
    std::memcpy(bytes + size, text.data(), count);
    size += count;
  }
  void add_decimal(std::uint64_t value) {
    char digits[20];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) add(std::string_view(&digits[--count], 1));
  }
  void add_hex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % 16];
      value /= 16;
    } while (value != 0);
    add("0x");
    while (count > 0) add(std::string_view(&digits[--count], 1));
  }
};

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

void write_all_signal_safe(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// mkdir -p of the log's folder: parents 0777, the folder itself owner-only, as the other
// path does (failures are left to open).
void make_folders_signal_safe(const PreparedEntry& entry) {
  char prefix[PATH_MAX];
  for (std::size_t end = 1; end <= entry.folder_length; ++end) {
    if (end < entry.folder_length && entry.path[end] != '/') continue;
    std::memcpy(prefix, entry.path, end);
    prefix[end] = '\0';
    ::mkdir(prefix, end == entry.folder_length ? 0700 : 0777);
  }
}

void write_signal_entry(const PreparedEntry& entry, int signal, const siginfo_t* info) {
  SignalText text;
  timespec now{};
  const bool clock_read = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0;
  text.add_decimal(clock_read ? static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000
                              : 0);
  text.add(entry.head);
  char system_name[16] = {};
  text.add(thread_label_into(system_name));
  text.add(entry.location);
  text.add("fatal signal ");
  text.add(signal_name(signal));
  const bool fault = info != nullptr && info->si_code > 0 && signal != SIGABRT;
  if (fault) {
    text.add(" at ");
    text.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  text.add("\n");

  make_folders_signal_safe(entry);
  struct stat existing {};
  const bool too_large =
      ::stat(entry.path, &existing) == 0 && static_cast<std::uintmax_t>(existing.st_size) > crash_log_max_bytes;
  const int fd = ::open(
      entry.path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (too_large ? O_TRUNC : O_APPEND), 0666);
  if (fd >= 0) {
    write_all_signal_safe(fd, text.bytes, text.size);
    ::close(fd);
  }
  write_all_signal_safe(STDERR_FILENO, text.bytes, text.size);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const PreparedEntry* entry = prepared_entry.load();
  if (entry != nullptr && entry->path[0] != '\0' && claim_final_entry()) write_signal_entry(*entry, signal, info);
  // The handling in place before ours takes the signal: the system's default ends the
  // process by it (with a core dump where that is enabled); a sanitizer's reports it.
  for (std::size_t i = 0; i < fatal_signal_count; ++i) {
    if (fatal_signals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  }
  errno = saved_errno;
  // A fault comes back at once when the faulting instruction runs again; a signal that was
  // sent (kill, raise, abort) is sent again, and arrives once this handler returns.
  const bool fault = info != nullptr && info->si_code > 0;
  if (!fault) ::raise(signal);
}

// The faults of the main thread's own stack (a runaway recursion) need a stack to run on.
void give_this_thread_a_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  constexpr std::size_t size = 64 * 1024;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, size);
}

void install_fatal_signal_handlers() {
  give_this_thread_a_signal_stack();
  for (std::size_t i = 0; i < fatal_signal_count; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(fatal_signals[i], &action, &previous_actions[i]);
  }
}

// Copies `text` into `buffer` of `capacity` bytes; false (buffer emptied) when it does not fit.
bool copy_text(char* buffer, std::size_t capacity, std::string_view text) {
  if (text.size() >= capacity) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// The signal path's copy of the path and the fixed parts of an entry. Without a path the
// handlers write nothing.
void prepare_signal_entry(const platform::Paths& paths) {
  auto* entry = new (std::nothrow) PreparedEntry();
  if (entry == nullptr) return;
  if (const std::optional<std::filesystem::path> path = crash_log_path(paths)) {
    if (copy_text(entry->path, sizeof entry->path, path->native())) {
      entry->folder_length = path->parent_path().native().size();
    }
  }
  copy_text(entry->head, sizeof entry->head, " v" + std::string(build::version) + " [");
  copy_text(entry->location, sizeof entry->location,
            "] panicked at " + std::string(signal_location.file_name()) + ":" + std::to_string(signal_location.line()) +
                ":" + std::to_string(signal_location.column()) + ":\n");
  try {
    every_prepared_entry->push_back(entry);  // the install's lock is held
  } catch (...) {
  }
  prepared_entry.store(entry);
}

}  // namespace

std::optional<std::filesystem::path> crash_log_path(const platform::Paths& paths) {
  const char* appdata = std::getenv("APPDATA");
  if (appdata != nullptr && *appdata != '\0' && std::filesystem::path(appdata).is_absolute()) {
    return std::filesystem::path(appdata) / build::bundle_identifier / crash_log_name;
  }
  // Without APPDATA (always on macOS and Linux) the per-user application data root takes
  // its place, or no crash would ever be recorded.
  auto root = paths.app_data_root();
  if (!root) return std::nullopt;
  return *root / build::bundle_identifier / crash_log_name;
}

void install_crash_log_hook() { install_crash_log_hook(platform::make_system_paths()); }

void install_crash_log_hook(std::shared_ptr<const platform::Paths> paths) {
  static std::mutex install_mutex;
  std::lock_guard held(install_mutex);
  if (paths) {
    // Kept for the life of the process; a later install only points elsewhere.
    static std::vector<std::shared_ptr<const platform::Paths>> kept;
    kept.push_back(paths);
    hook_paths.store(paths.get());
    prepare_signal_entry(*paths);
  }
  // The reporter again on every install, so one that something else put in its place since
  // gives way; the handlers are installed once.
  set_panic_reporter(write_entry_for);
  if (handler_installed.exchange(true)) return;
  previous_handler = std::set_terminate(crash_log_terminate);
  install_fatal_signal_handlers();
}

void set_current_thread_label(std::string_view label) {
  std::size_t size = label.size() < label_capacity ? label.size() : label_capacity - 1;
  // Never cut a character in two.
  while (size > 0 && size < label.size() && (static_cast<unsigned char>(label[size]) & 0xC0) == 0x80) --size;
  std::memcpy(thread_label, label.data(), size);
  thread_label[size] = '\0';
  if (is_main_thread()) return;
  const std::string system_name(label.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

std::string current_thread_label() {
  char system_name[16] = {};
  return std::string(thread_label_into(system_name));
}

void record_previous_crash(const App& app) {
  const platform::Paths* paths = app.find<platform::Paths>();
  if (paths == nullptr) return;
  const std::optional<std::filesystem::path> path = crash_log_path(*paths);
  if (!path) return;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || info.st_size <= 0) return;
  record_diagnostic(app, "CRASH", "PREVIOUS");
  std::filesystem::path seen = *path;
  seen.replace_extension("vu.log");
  ::rename(path->c_str(), seen.c_str());
}

}  // namespace velmo::core
