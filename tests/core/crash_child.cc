// A program that panics on purpose, for the crash-log tests. It installs the crash-log hook
// on the platform's path resolver (so APPDATA, XDG_DATA_HOME and HOME decide where the log
// goes), labels its main thread as the program does, then panics the way its argument says.
// Before panicking it prints its process name as the system shows it ("comm=<name>") on
// the standard error stream.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>

#include "core/app.h"
#include "core/crash_log.h"
#include "core/runtime.h"

namespace {

std::string system_name(const std::string& file) {
  std::string name;
  std::getline(std::ifstream(file), name);
  return name;
}

// Writes to a page that may not be touched: a real fault, which no sanitizer check stops
// before it happens. The address goes to the standard error stream first.
void fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::cerr << "fault-address=" << page << std::endl;
  *static_cast<volatile int*>(page) = 1;
}

[[noreturn]] void stop_runtime_from_its_own_worker() {
  velmo::core::Runtime runtime(velmo::core::Runtime::Options{.workers = 1, .blocking_threads = 1});
  runtime.spawn([&runtime] { runtime.stop(); });
  // The worker ends the process; this thread only waits for it.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  // The fatal signals below would otherwise leave core files behind.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  velmo::core::install_crash_log_hook();
  velmo::core::set_current_thread_label("main");
  std::cerr << "comm=" << system_name("/proc/self/comm") << std::endl;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "thread") {
    std::thread watchdog([] {
      velmo::core::set_current_thread_label("velmo-liveness");
      throw std::runtime_error("boucle principale bloquée\ndepuis 45 s");
    });
    watchdog.join();
  } else if (mode == "unnamed-thread") {
    std::thread unnamed([] {
      std::cerr << "thread-comm=" << system_name("/proc/thread-self/comm") << std::endl;
      throw std::runtime_error("sans nom");
    });
    unnamed.join();
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "not-text") {
    throw 42;
  } else if (mode == "segv") {
    fault();
  } else if (mode == "segv-thread") {
    std::thread([] {
      velmo::core::set_current_thread_label("velmo-runtime");
      fault();
    }).join();
  } else if (mode == "abort-signal") {
    std::raise(SIGABRT);
  } else if (mode == "missing-value") {
    const velmo::core::App app;
    (void)app.get<velmo::core::Runtime>();
  } else if (mode == "runtime-misuse") {
    stop_runtime_from_its_own_worker();
  }
  return 0;
}
