/*
 * Starts one display and one engine host for the whole test process and lends them to each test in
 * turn. The first suite's SetUpTestSuite makes both; later suites find either the host or the
 * recorded error and return at once. SetUp turns a missing host into a failure of the test, and
 * TearDown destroys the windows and empties the handlers so that the next test meets none of them.
 * Within a test, open_window comes first, then run or screenshot. Waiting is done by pumping the
 * host's main loop, since the engine lives on the thread that runs the tests.
 */
#include "support/web_engine_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/web_view_inputs.h"
#include "platform/linux/glib_main_thread.h"
#include "support/virtual_display.h"

namespace velmo::shell_test {
namespace {

namespace fs = std::filesystem;

// Empty until SetUpTestSuite succeeds. host() dereferences it unchecked and relies on SetUp having
// stopped the test when there is none.
std::shared_ptr<platform::GtkWebViewHost>& shared_host() {
  static std::shared_ptr<platform::GtkWebViewHost> host;
  return host;
}

// Once filled it stays so: later suites do not try the engine again, and their tests fail with
// this same text.
std::string setup_error;

}  // namespace

fs::path artifacts_folder() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // Two levels up from the executable: build/debug/tests/suite gives build/debug/artifacts. When
  // the link cannot be read, a folder under the temporary one is used.
  const fs::path folder =
      error ? fs::temp_directory_path() / "velmo-artifacts" : executable.parent_path().parent_path() / "artifacts";
  fs::create_directories(folder, error);
  return folder;
}

void WebEngineTest::SetUpTestSuite() {
  // The display first: statics end in reverse order, so the host is gone before Xvfb
  // stops (GDK ends the process when its display goes away under it).
  VirtualDisplay& display = VirtualDisplay::instance();
  if (shared_host() || !setup_error.empty()) return;
  if (display.name().empty()) {
    setup_error = display.error();
    return;
  }
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  platform::GtkWebViewOptions options;
  options.ephemeral = true;
  auto host = platform::GtkWebViewHost::create(main_thread(), core::web_view_inputs(config), options);
  if (!host) {
    setup_error = host.error();
    return;
  }
  shared_host() = *host;
}

platform::GlibMainThread& WebEngineTest::main_thread() {
  // Bound to the thread that runs the suites, which is the engine's main thread.
  static platform::GlibMainThread main;
  return main;
}

// A fatal failure in SetUp makes GoogleTest skip the test body, so the body can call host()
// freely.
void WebEngineTest::SetUp() { ASSERT_TRUE(shared_host()) << "no web engine: " << setup_error; }

void WebEngineTest::TearDown() {
  // TearDown runs even after SetUp failed, when there is no host to clear.
  if (!shared_host()) return;
  for (const auto& label : host().window_labels()) (void)host().destroy(label);
  // A handler may capture locals of the test that just ended, so both are emptied before the main
  // loop runs again below.
  host().set_command_handler({});
  host().set_window_event_handler({});
  // The condition never holds, so the loop runs for the whole 20 ms and can handle what the
  // destroyed windows left queued.
  host().pump_until([] { return false; }, std::chrono::milliseconds(20));
}

platform::GtkWebViewHost& WebEngineTest::host() { return *shared_host(); }

bool WebEngineTest::shared_engine_made() { return shared_host() != nullptr; }

const std::string& WebEngineTest::display() { return VirtualDisplay::instance().name(); }

// The ASSERT lines return from this helper only: after a failed load the calling test goes on
// unless it checks HasFatalFailure.
void WebEngineTest::open_window(const std::string& label, const std::string& url, bool visible) {
  platform::WindowSettings settings;
  settings.label = label;
  settings.title = "Mon Velmo";
  settings.url = url.empty() ? platform::local_page_url("index.html") : url;
  settings.size = {1000, 700};
  settings.visible = visible;
  auto created = host().create_window(std::move(settings));
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(host().pump_until([&] { return host().page_loaded(label); }, kEngineWait))
      << "the page of " << label << " did not load";
}

Json WebEngineTest::run(const std::string& label, const std::string& body, bool child) {
  auto result = host().run_script(label, body, kEngineWait, child);
  EXPECT_TRUE(result) << result.error();
  // A failed script is marked with EXPECT, so the test continues with a default Json value.
  return result ? *result : Json();
}

fs::path WebEngineTest::screenshot(const std::string& name) {
  const fs::path file = artifacts_folder() / (name + ".png");
  const std::string command = "import -display " + display() + " -window root '" + file.string() + "' 2>/dev/null";
  // A picture of one colour compresses to a few hundred bytes: the frame has not reached
  // the display yet, so let the main loop run and take it again.
  for (int attempt = 0; attempt < 6; ++attempt) {
    // The first wait is 300 ms and the five others 1 s, so a display that stays blank costs about
    // 5.3 s before the last picture is returned as it is.
    host().pump_until([] { return false; }, std::chrono::milliseconds(attempt == 0 ? 300 : 1000));
    if (std::system(command.c_str()) != 0) return {};
    std::error_code error;
    if (fs::file_size(file, error) > 2000) break;
  }
  return file;
}

int kill_engine_page_processes() {
  int killed = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    // The line starts with pid, name in brackets, state and parent pid. The kernel keeps 15
    // characters of a name, hence the missing last letter of WebKitWebProcess below. A name with a
    // space shifts the fields, but its first part cannot match.
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, parent;
    if (!(stat >> pid >> name >> state >> parent)) continue;
    // Only direct children count, so the engines of test processes running side by side are left
    // alone.
    if (name != "(WebKitWebProces)" || parent != std::to_string(getpid())) continue;
    if (kill(std::stoi(pid), SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace velmo::shell_test
