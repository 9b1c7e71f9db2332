#include "core/crash_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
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

thread_local std::string thread_label;

// The name a new thread inherits on Linux: the program's own, cut to the kernel's 15 bytes.
std::string_view inherited_thread_name() {
  std::string_view name = program_invocation_short_name;
  return name.substr(0, 15);
}

bool is_main_thread() { return ::gettid() == ::getpid(); }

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
  const bool too_large = ::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > crash_log_max_bytes;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (too_large ? O_TRUNC : O_APPEND);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return;
  // The entry goes out in one piece, so two threads that panic together do not mix lines.
  write_all(fd, entry);
  ::close(fd);
}

// A panic's message when it is text: what() of a standard exception, or a thrown string.
std::string current_exception_message() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "";
  } catch (...) {
  }
  return {};
}

// Where std::terminate was called from is not known to the handler; the entry names the
// handler itself as the location, and the message says what escaped.
[[noreturn]] void crash_log_terminate() {
  try {
    report_panic(std::source_location::current(), current_exception_message());
  } catch (...) {
  }
  if (previous_handler != nullptr) previous_handler();
  std::abort();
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
  }
  if (!handler_installed.exchange(true)) previous_handler = std::set_terminate(crash_log_terminate);
}

void report_panic(std::source_location where, std::string_view message) {
  try {
    const platform::Paths* paths = hook_paths.load();
    if (paths == nullptr) return;
    const std::optional<std::filesystem::path> path = crash_log_path(*paths);
    if (!path) return;
    write_crash_entry(*path, crash_entry(where, message));
  } catch (...) {
  }
}

void set_current_thread_label(std::string_view label) {
  thread_label.assign(label);
  const std::string system_name(label.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

std::string current_thread_label() {
  if (!thread_label.empty()) return thread_label;
  if (is_main_thread()) return "main";
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0' &&
      std::string_view(name) != inherited_thread_name()) {
    return name;
  }
  return "?";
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
