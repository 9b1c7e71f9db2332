// How the platform layer tells the program that an exception escaped program code called
// back from a C library (GTK, WebKit, GLib): such an exception must not unwind through the
// library's frames, so the layer stops it there and hands it to this reporter, which the
// composition root points at the crash log.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string_view>

namespace velmo::platform {

using PanicReporter = std::function<void(std::source_location where, std::string_view message)>;

// Reports the exception being handled (call it inside a catch block) through `report`;
// does nothing without a reporter.
inline void report_escaped_exception(const PanicReporter& report, std::source_location where) {
  if (!report) return;
  try {
    throw;
  } catch (const std::exception& error) {
    report(where, error.what());
  } catch (...) {
    report(where, "exception of unknown type");
  }
}

// Runs `body`; an exception that leaves it is reported and goes no further.
template <class Body>
void shielded(const PanicReporter& report, Body&& body,
              std::source_location where = std::source_location::current()) noexcept {
  try {
    body();
  } catch (...) {
    report_escaped_exception(report, where);
  }
}

// The same for a callback that must answer: `fallback` when the body threw.
template <class R, class Body>
R shielded_or(const PanicReporter& report, R fallback, Body&& body,
              std::source_location where = std::source_location::current()) noexcept {
  try {
    return body();
  } catch (...) {
    report_escaped_exception(report, where);
    return fallback;
  }
}

}  // namespace velmo::platform
