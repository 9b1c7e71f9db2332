/*
 * Runs web-view tests against a real GTK engine on an X server of their own. The first suite to
 * start creates Display, which points the environment at temporary folders, forks Xvfb and reads
 * back its display number; the suite then builds one GtkWebViewHost, which later suites share. A
 * failure on the way is kept in setup_error and makes SetUp fail with that text. Tests open
 * windows, run scripts and take pictures through the shared host, and TearDown destroys their
 * windows and handlers so that the next test starts without them.
 */
#include "shell/web_engine_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/app_config.h"
#include "core/assets.h"

// The sanitizer build runs these tests too; what GTK, GLib and WebKit keep until exit is
// theirs, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libfontconfig\nleak:libcairo\n"
         "leak:libpango\nleak:libharfbuzz\nleak:libatk\nleak:libsoup-3.0\nleak:libEGL\nleak:libGLX\n"
         "leak:libX11\nleak:libxkbcommon\nleak:libgdk_pixbuf\n";
}

namespace velmo::shell_test {
namespace {

namespace fs = std::filesystem;

// One Xvfb for the process; stopped when the process ends.
class Display {
 public:
  static Display& instance() {
    static Display display;
    return display;
  }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  ~Display() {
    if (pid_ > 0) {
      // The wait reaps the child, so the server has ended before the folders it inherited through
      // the environment are removed.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

 private:
  Display() {
    // Comes before the fork so that Xvfb inherits the private folders too.
    prepare_environment();
    int announce[2];
    if (pipe(announce) != 0) {
      error_ = "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Xvfb announces its display on descriptor 3; the read end may sit there already.
      if (announce[0] != 3) close(announce[0]);
      // With a pipe on 3 and 4, the read end 3 is closed, 4 is copied onto 3 and then closed. If
      // the write end is already 3 it must be left alone: dup2 would do nothing and the close
      // would lose it.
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
      // Reached only when Xvfb could not be executed. _exit skips the exit handlers and static
      // destructors copied from the parent; the pipe closes with nothing written, which the parent
      // reads as a failed start.
      _exit(127);
    }
    // While the parent keeps its own write end open, a dead child gives no end of file, and the
    // poll below would sit out its whole timeout.
    close(announce[1]);
    std::string number;
    pollfd wait{announce[0], POLLIN, 0};
    // Reads one byte at a time up to the newline, so "99\n" becomes ":99". End of file or 15
    // seconds without a byte also ends the loop, and the timeout starts again for each byte.
    while (poll(&wait, 1, 15000) > 0) {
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
  void prepare_environment() {
    char pattern[] = "/tmp/velmo-shell-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    home_ = pattern;
    for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home_ / sub);
    // The XDG rules ask for a runtime folder that only its owner can access.
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    // Together with the removal of WAYLAND_DISPLAY below, this keeps GDK on Xvfb even when the
    // tests are started from a Wayland desktop.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
  fs::path home_;
};

// Null until a suite has built the host. The static sits inside a function so that it is
// constructed at the first call, not at program start.
std::shared_ptr<platform::GtkWebViewHost>& shared_host() {
  static std::shared_ptr<platform::GtkWebViewHost> host;
  return host;
}

// Once set, it also stops later suites from trying again.
std::string setup_error;

}  // namespace

fs::path artifacts_folder() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // Two levels up from the program: /build/tests/run gives /build/artifacts. The temporary folder
  // serves when the link cannot be read.
  const fs::path folder = error ? fs::temp_directory_path() / "velmo-artifacts" : executable.parent_path().parent_path() / "artifacts";
  fs::create_directories(folder, error);
  return folder;
}

void WebEngineTest::SetUpTestSuite() {
  // The display first: statics end in reverse order, so the host is gone before Xvfb
  // stops (GDK ends the process when its display goes away under it).
  Display& display = Display::instance();
  if (shared_host() || !setup_error.empty()) return;
  if (display.name().empty()) {
    setup_error = display.error();
    return;
  }
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  platform::GtkWebViewOptions options;
  options.ephemeral = true;
  auto host = platform::GtkWebViewHost::create(config, options);
  if (!host) {
    setup_error = host.error();
    return;
  }
  shared_host() = *host;
}

void WebEngineTest::SetUp() { ASSERT_TRUE(shared_host()) << "no web engine: " << setup_error; }

void WebEngineTest::TearDown() {
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so there may be no host here.
  if (!shared_host()) return;
  for (const auto& label : host().window_labels()) (void)host().destroy(label);
  host().set_command_handler({});
  host().set_window_event_handler({});
  // The condition is never true, so the main loop runs for the full 20 ms after the windows are
  // destroyed.
  host().pump_until([] { return false; }, std::chrono::milliseconds(20));
}

platform::GtkWebViewHost& WebEngineTest::host() { return *shared_host(); }

const std::string& WebEngineTest::display() { return Display::instance().name(); }

// An empty `url` means the local index.html. A failed ASSERT returns from this function only; the
// calling test goes on unless it checks for a fatal failure itself.
void WebEngineTest::open_window(const std::string& label, const std::string& url, bool visible) {
  platform::WindowSettings settings;
  settings.label = label;
  settings.title = "Mon Velmo";
  settings.url = url.empty() ? platform::local_page_url("index.html") : url;
  settings.size = {1000, 700};
  settings.visible = visible;
  auto created = host().create_window(std::move(settings));
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(host().pump_until([&] { return host().page_loaded(label); }, std::chrono::seconds(20)))
      << "the page of " << label << " did not load";
}

Json WebEngineTest::run(const std::string& label, const std::string& body, bool child) {
  auto result = host().run_script(label, body, std::chrono::seconds(10), child);
  EXPECT_TRUE(result) << result.error();
  // A failed script is recorded but does not stop the test, which then gets a null Json.
  return result ? *result : Json();
}

fs::path WebEngineTest::screenshot(const std::string& name) {
  const fs::path file = artifacts_folder() / (name + ".png");
  // The shell sees the path in single quotes, so `name` must not contain one.
  const std::string command = "import -display " + display() + " -window root '" + file.string() + "' 2>/dev/null";
  // A picture of one colour compresses to a few hundred bytes: the frame has not reached
  // the display yet, so let the main loop run and take it again.
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Waits 300 ms before the first picture and a second before each further one, 5.3 seconds at
    // most. After six attempts the last picture is returned whatever its size; a failing import
    // command gives an empty path.
    host().pump_until([] { return false; }, std::chrono::milliseconds(attempt == 0 ? 300 : 1000));
    if (std::system(command.c_str()) != 0) return {};
    std::error_code error;
    if (fs::file_size(file, error) > 2000) break;
  }
  return file;
}

}  // namespace velmo::shell_test
