// The crash log "dudadu-crash.log": one entry per panic, written on the panicking thread
// before the previous handling runs. A panic here is an exception that escapes a task,
// thread or command body, any call of std::terminate, a broken rule of the program
// (fatal_error) and a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
//
// Entry: "<epoch ms> v0.5.3 [<thread label>] panicked at <file>:<line>:<column>"
//        then ":\n<message>" when there is a message, then "\n".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/panic.h"
#include "core/app.h"
#include "platform/paths.h"

namespace velmo::core {

inline constexpr std::string_view crash_log_name = "dudadu-crash.log";
inline constexpr std::string_view crash_log_seen_name = "dudadu-crash.vu.log";
inline constexpr std::uintmax_t crash_log_max_bytes = 65'536;

// $APPDATA/<bundle identifier>/dudadu-crash.log; without an absolute $APPDATA, the same
// folder and file under the per-user application data root of `paths`. nullopt when
// neither can be named. Computed afresh on each call.
std::optional<std::filesystem::path> crash_log_path(const platform::Paths& paths);

// Installs the crash log as the program's panic reporter, the std::terminate handler that
// writes an entry and then calls the handler installed before it, and the handlers of the
// fatal signals, which write an entry with async-signal-safe calls only and then hand the
// signal to the handling that was in place before (the system's default: the process ends
// by that signal). Idempotent; a later call only points the log elsewhere. Without an
// argument it uses the platform's resolver.
void install_crash_log_hook();
void install_crash_log_hook(std::shared_ptr<const platform::Paths> paths);

// Writes one entry for a panic at `where` with `message` (empty: no message). Never fails
// loudly; does nothing before install_crash_log_hook. It does not end anything itself.
using velmo::report_panic;

// The label the crash log shows for the calling thread. Setting it on any thread but the
// main one also names the thread for the system (at most 15 bytes are kept there); the
// main thread's system name is the process's own, which `ps` shows, so it is left alone.
// The main thread reads "main", a thread with no name "?". Labels are kept to 63 bytes.
void set_current_thread_label(std::string_view label);
std::string current_thread_label();

// Set-up step: a non-empty crash log from an earlier run records CRASH / PREVIOUS and is
// renamed to "dudadu-crash.vu.log", replacing an older one. Failures are ignored.
void record_previous_crash(const App& app);

}  // namespace velmo::core
