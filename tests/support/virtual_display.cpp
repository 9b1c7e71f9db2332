#include "support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "support/end_with_test.h"

// The sanitizer build runs the engine tests and the benchmark too; what GTK, GLib and
// WebKit keep until exit is theirs, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libfontconfig\nleak:libcairo\n"
         "leak:libpango\nleak:libharfbuzz\nleak:libatk\nleak:libsoup-3.0\nleak:libEGL\nleak:libGLX\n"
         "leak:libX11\nleak:libxkbcommon\nleak:libgdk_pixbuf\n";
}

namespace velmo::shell_test {

namespace fs = std::filesystem;

VirtualDisplay& VirtualDisplay::instance() {
  static VirtualDisplay display;
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  if (!home_.empty()) fs::remove_all(home_, ignored);
}

VirtualDisplay::VirtualDisplay() {
  prepare_environment();
  int announce[2];
  if (pipe(announce) != 0) {
    error_ = "pipe";
    return;
  }
  const pid_t test_process = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    test_support::end_with_test(test_process);
    // Xvfb announces its display on descriptor 3; the read end may sit there already.
    if (announce[0] != 3) close(announce[0]);
    if (announce[1] != 3) {
      dup2(announce[1], 3);
      close(announce[1]);
    }
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      dup2(quiet, 1);
      dup2(quiet, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x860x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(announce[1]);
  std::string number;
  // The limit only ends a server that never answers: a busy machine takes seconds.
  pollfd wait{announce[0], POLLIN, 0};
  while (poll(&wait, 1, 60000) > 0) {
    char c = 0;
    if (read(announce[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(announce[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
}

// Private folders, so the engine writes nothing to the real home.
void VirtualDisplay::prepare_environment() {
  std::string pattern = (fs::temp_directory_path() / "velmo-shell-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return;
  home_ = pattern;
  for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home_ / sub);
  fs::permissions(home_ / "runtime", fs::perms::owner_all);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace velmo::shell_test
