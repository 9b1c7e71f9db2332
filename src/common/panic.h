// One way to report a panic, for every layer of the program. A panic is an exception that
// escapes a task, a thread, a callback or a command body, or a broken rule of the program
// itself. The crash log installs the reporter at start-up; before that a report goes
// nowhere, so code below core (the platform layer, the shared helpers) reports without
// knowing where reports are kept.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>

namespace velmo {

// Writes one panic down; must not throw.
using PanicReporter = void (*)(std::source_location where, std::string_view message);

// Installs the reporter (nullptr removes it). Any thread.
void set_panic_reporter(PanicReporter reporter);

// Reports a panic at `where` with `message` (empty: the panic carries no text). Never
// throws; the caller goes on as its own rule says (the task ends, the worker goes back to
// work).
void report_panic(std::source_location where, std::string_view message);

// The text of the exception in flight (inside a catch block, or in a terminate handler):
// what() of a standard exception, a thrown string; empty for anything else.
std::string current_exception_message();

// Reports the exception in flight (call it inside a catch block) as a panic at `where`;
// "exception of unknown type" when it carries no text.
void report_current_exception(std::source_location where);

// Runs `body`; an exception that leaves it is reported as a panic at `where` and goes no
// further. For code a C library (GTK, WebKit, GLib) calls back, whose frames an exception
// must not cross, and for every task the main loop runs: a task that throws is reported,
// and the loop goes on with the next, as the runtime's workers do.
template <class Body>
void shielded(Body&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    body();
  } catch (...) {
    report_current_exception(where);
  }
}

// The same for a callback that must answer: `fallback` when the body threw.
template <class R, class Body>
R shielded_or(R fallback, Body&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    return body();
  } catch (...) {
    report_current_exception(where);
    return fallback;
  }
}

// Ends the process for a broken rule of the program (a managed value that was never
// placed, a call from the wrong thread): reports `message` at `where`, repeats it on the
// standard error stream and aborts. The abort's own signal adds no second crash entry.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

// fatal_error for a lookup of a managed value of `type` that was never placed.
[[noreturn]] void fatal_missing_value(const std::type_info& type,
                                      std::source_location where = std::source_location::current());

// Claims the one crash entry of a process that is ending: true for the first caller only.
// Async-signal-safe. A fatal path that claimed it writes its entry; a fatal signal that
// follows (the abort at the end of that path) finds it taken and writes none.
bool claim_final_entry() noexcept;

}  // namespace velmo
