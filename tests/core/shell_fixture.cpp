/*
 * Builds an App on fakes for tests that need a started program without a desktop. The constructor
 * makes a temporary folder, places the fakes, then the managed states and modules, and last the
 * tray, the web-view host, the quit hook and a default command line. Window events from the fake
 * host run the real main-window handler, so a close request in a test takes the program's own
 * path. The destructor stops the runtime before it deletes the folder.
 */
#include "core/shell_fixture.h"

#include <cstdlib>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/main_window.h"
#include "managed_states.h"
#include "core/startup.h"
#include "core/web_view_inputs.h"
#include "modules.h"

namespace velmo::shell_test {

std::shared_ptr<platform::FakeWebViewHost> fake_web_view_host(platform::MainThread& main) {
  // Built on the first call and shared by the hosts made after it in the same test process.
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  return std::make_shared<platform::FakeWebViewHost>(main, core::web_view_inputs(config));
}

ShellFixture::ShellFixture() {
  // mkdtemp writes the chosen name over the six X in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-shell-XXXXXX").string();
  temp = mkdtemp(pattern.data());
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  app.provide<Clock>(clock);
  app.provide<core::Runtime>(runtime);
  app.provide<platform::Paths>(paths);
  app.provide<platform::KeyStore>(key_store);
  app.provide<platform::MainThread>(main_thread);
  app.provide<platform::Process>(process);
  app.provide<platform::Notifier>(notifier);
  app.provide<platform::Autostart>(launch_at_login);
  velmo::place_managed_states(app);
  register_modules(app);
  app.provide<platform::TrayIcons>(tray);
  app.provide<platform::WebViewHost>(host);
  host->set_window_event_handler([this](platform::WindowEvent& event) { core::on_main_window_event(app, event); });
  app.provide<core::QuitHook>(std::make_shared<core::ShellQuitHook>(app));
  launched_with({"/opt/velmo/Velmo-Dudadu"});
}

ShellFixture::~ShellFixture() {
  runtime->stop();
  // The overload with an error code does not throw, which would end the process from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

void ShellFixture::launched_with(std::vector<std::string> arguments) {
  app.provide<core::LaunchArguments>(
      std::make_shared<core::LaunchArguments>(core::LaunchArguments{std::move(arguments)}));
}

void ShellFixture::open_configured_windows() {
  host->run([] {});
}

const platform::FakeWebViewHost::FakeWindow& ShellFixture::main_window() const {
  const auto* window = host->window("main");
  EXPECT_NE(window, nullptr);
  return *window;
}

std::vector<core::DiagnosticRecord> ShellFixture::journal() const {
  auto records = app.get<core::Diagnostics>().records.lock();
  // A poisoned journal lock reads as an empty journal.
  if (!records) return {};
  return {records->begin(), records->end()};
}

std::vector<std::string> ShellFixture::journal_events() const {
  std::vector<std::string> events;
  for (const core::DiagnosticRecord& record : journal()) events.emplace_back(record.event);
  return events;
}

std::filesystem::path ShellFixture::data_folder() const {
  const auto folder = *paths->app_data_folder();
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace velmo::shell_test
