/*
 * Carries panic and fatal-error text to an installed callback and to the standard error stream.
 * Ordinary reports go through report_panic, and the program carries on afterwards. Fatal ones go
 * through fatal_error, which first claims the single final entry, then prints and aborts. The
 * callback pointer and the claim flag are process-wide atomics, so threads share them without a
 * lock.
 */
#include "common/panic.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

namespace velmo {
namespace {

std::atomic<PanicReporter> installed_reporter{nullptr};
std::atomic<bool> final_entry_claimed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the claim is read inside signal handlers");

// "velmo::health::HealthState" rather than the compiler's mangled name.
std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The installed reporter only (the crash log); fatal_error prints its own line.
void call_reporter(std::source_location where, std::string_view message) {
  // Loaded once, so the pointer tested for null is the one called even if another thread replaces
  // it meanwhile.
  const PanicReporter reporter = installed_reporter.load();
  if (reporter == nullptr) return;
  try {
    reporter(where, message);
  } catch (...) {
  }
}

}  // namespace

void set_panic_reporter(PanicReporter reporter) { installed_reporter.store(reporter); }

void report_panic(std::source_location where, std::string_view message) {
  call_reporter(where, message);
  // The standard error stream hears of every panic too, whether or not a log keeps it.
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

std::string current_exception_message() {
  const std::exception_ptr current = std::current_exception();
  // Rethrowing a null exception_ptr is undefined, so a call with nothing in flight returns early
  // with empty text.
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

void report_current_exception(std::source_location where) {
  // Copying the text may itself throw; shielded calls this from a noexcept function, where an
  // escaping exception would terminate the process.
  try {
    const std::string message = current_exception_message();
    report_panic(where, message.empty() ? std::string_view("exception of unknown type") : std::string_view(message));
  } catch (...) {
  }
}

bool claim_final_entry() noexcept { return !final_entry_claimed.exchange(true); }

void fatal_error(std::string_view message, std::source_location where) {
  // A caller that finds the claim taken skips the reporter but still prints and aborts.
  if (claim_final_entry()) call_reporter(where, message);
  try {
    std::cerr << "fatal error at " << where.file_name() << ":" << where.line() << ":" << where.column() << ": "
              << message << std::endl;
  } catch (...) {
  }
  std::abort();
}

void fatal_missing_value(const std::type_info& type, std::source_location where) {
  std::string message;
  // If building the text throws, the message stays empty and the process still ends through
  // fatal_error.
  try {
    message = "no managed value of type " + readable_type_name(type) + " was placed";
  } catch (...) {
  }
  fatal_error(message, where);
}

}  // namespace velmo
