// A program that panics on purpose, for the crash-log tests. It installs the crash-log hook
// on the platform's path resolver (so APPDATA, XDG_DATA_HOME and HOME decide where the log
// goes), then panics the way its argument says.
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/crash_log.h"

int main(int argc, char** argv) {
  velmo::core::install_crash_log_hook();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "thread") {
    std::thread watchdog([] {
      velmo::core::set_current_thread_label("velmo-liveness");
      throw std::runtime_error("boucle principale bloquée\ndepuis 45 s");
    });
    watchdog.join();
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "not-text") {
    throw 42;
  }
  return 0;
}
