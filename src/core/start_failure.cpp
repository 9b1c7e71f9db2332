/*
 * Reports a fatal start error, then ends the process.
 */
#include "core/start_failure.h"

#include <cstdlib>
#include <iostream>

#include "core/crash_log.h"
#include "platform/process.h"

namespace velmo::core {

void fail_start(const App* app, std::string_view message, std::source_location where) {
  report_panic(where, message);
  std::cerr << message << std::endl;
  if (auto* process = app != nullptr ? app->find<platform::Process>() : nullptr) process->exit(101);
  // Reached without an App or process service; it skips destructors and atexit handlers.
  std::_Exit(101);
}

}  // namespace velmo::core
