/*
 * Builds the App that the care tests drive and tears it down again. The constructor registers the
 * fakes, then the managed states and modules, then the web view host and its event handler, and
 * last starts the local provider. The helpers change that same App in place: enrolling installs a
 * handoff and tells the provider which key to expect, while signing in or out rewrites the auth
 * state under its lock. Both enrolling and signing in read the provider's origin, so they need a
 * provider that has started. The journal readers return copies, so a test compares them without
 * holding the diagnostics lock.
 */
#include "health/care_fixture.h"

#include <cstdlib>

#include "auth/auth_state.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "core/app_config.h"
#include "core/assets.h"
#include "core/main_window.h"
#include "managed_states.h"
#include "core/startup.h"
#include "core/web_view_inputs.h"
#include "engine/device_key.h"
#include "modules.h"

namespace velmo::care_test {

std::string test_device_seed() { return std::string(32, '\x2a'); }

std::string test_device_public_key() { return crypto::ed25519_public_key(test_device_seed()).value_or(""); }

CareFixture::CareFixture() {
  // Built once per process and shared by each fixture; being const, it cannot carry a change from
  // one test to the next.
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  host = std::make_shared<platform::FakeWebViewHost>(*main_thread, core::web_view_inputs(config));
  // mkdtemp writes the chosen suffix over the six X in place, so the pattern has to be a writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-care-XXXXXX").string();
  temp = mkdtemp(pattern.data());
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  app.provide<Clock>(clock);
  app.provide<core::Runtime>(runtime);
  app.provide<platform::Paths>(paths);
  app.provide<platform::KeyStore>(key_store);
  app.provide<platform::MainThread>(main_thread);
  app.provide<platform::Notifier>(notifier);
  app.provide<platform::Autostart>(autostart);
  velmo::place_managed_states(app);
  register_modules(app);
  app.provide<platform::TrayIcons>(tray);
  app.provide<platform::WebViewHost>(host);
  // The handler captures this, so the host must deliver no window event once the fixture is gone.
  host->set_window_event_handler([this](platform::WindowEvent& event) { core::on_main_window_event(app, event); });
  app.provide<core::QuitHook>(std::make_shared<core::ShellQuitHook>(app));
  launched_with({"/opt/velmo/Velmo-Dudadu"});
  provider = test::Provider::start();
  if (provider) {
    care = std::make_unique<test::CareRoutes>(*provider);
    // The uploads carry the fake clock's time, years from this machine's.
    care->set_skew(std::chrono::hours(24 * 365 * 50));
  }
}

CareFixture::~CareFixture() {
  // A destructor's body runs before the members are destroyed, so the runtime is stopped while the
  // app, the fakes and the folder its tasks use still exist.
  runtime->stop();
  if (provider) provider->stop();
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

std::filesystem::path CareFixture::data_folder() const {
  const auto folder = *paths->app_data_folder();
  std::filesystem::create_directories(folder);
  return folder;
}

std::vector<core::DiagnosticRecord> CareFixture::journal() const {
  auto records = app.get<core::Diagnostics>().records.lock();
  if (!records) return {};
  return {records->begin(), records->end()};
}

std::vector<std::string> CareFixture::journal_events() const {
  std::vector<std::string> events;
  for (const core::DiagnosticRecord& record : journal()) events.emplace_back(record.event);
  return events;
}

void CareFixture::open_configured_windows() {
  host->run([] {});
}

const platform::FakeWebViewHost::FakeWindow& CareFixture::main_window() const {
  const auto* window = host->window("main");
  EXPECT_NE(window, nullptr);
  return *window;
}

std::vector<std::string> CareFixture::journal_lines() const {
  std::vector<std::string> lines;
  for (const core::DiagnosticRecord& record : journal()) {
    std::string line = std::string(record.event) + " " + std::string(record.outcome);
    // The status is added only when the record has one: "HEALTH_HTTP RECEIVED 200", but "SIGNATURE
    // KEY_VERIFIED".
    if (record.status) line += " " + std::to_string(*record.status);
    lines.push_back(std::move(line));
  }
  return lines;
}

void CareFixture::launched_with(std::vector<std::string> arguments) {
  app.provide<core::LaunchArguments>(
      std::make_shared<core::LaunchArguments>(core::LaunchArguments{std::move(arguments)}));
}

core::EnrollmentState CareFixture::enroll() {
  // The agent's own device key, sealed in the data folder: the upload signs with it.
  auto key = engine::load_or_create_device_key(app);
  EXPECT_TRUE(key) << (key ? "" : key.error());
  if (!key) return {};
  core::EnrollmentState enrollment{"VR-TEST-1", provider->origin(), engine::agent_public_key(*key)};
  // The enrolment is captured by copy, as the handoff is read long after this function has
  // returned.
  core::change_handoffs(app, [enrollment](core::Handoffs& h) {
    h.read_enrollment = [enrollment](const core::App&) {
      return std::expected<std::optional<core::EnrollmentState>, std::string>(enrollment);
    };
  });
  care->register_device_key(key->public_key().value_or(""));
  return enrollment;
}

void CareFixture::sign_in(const std::string& user_id) {
  auto state = auth::auth_state(app).lock();
  // The time is the fake clock's, turned into seconds, plus one day, so it must be judged by that
  // clock and not the machine's.
  state->session =
      auth::Credential{std::string(43, 'A'), provider->origin(), clock->now_ms() / 1000 + 86'400, std::nullopt};
  state->signed_in = true;
  state->connected = true;
  state->profile = Json{{"user", {{"id", user_id}}}};
  // Moved on at sign-in and at sign-out alike, so a reader that kept the earlier number can tell
  // that the account changed.
  state->generation += 1;
}

void CareFixture::sign_out() {
  auto state = auth::auth_state(app).lock();
  state->session.reset();
  state->signed_in = false;
  state->connected = false;
  state->profile.reset();
  state->generation += 1;
}

}  // namespace velmo::care_test
