/*
 * Builds a whole agent application for tests inside a temporary folder, with a provider started
 * locally and a window host driven by hand. The constructor wires the services, starts the
 * provider and installs handoffs that record notices and clears instead of showing anything. Tests
 * then enroll or sign in, run cycles, and read results back from the recorded counters, the
 * runtime record or files on disk. The recorded values are shared between threads, so the handoffs
 * and their readers take the same mutex.
 */
#include "engine/agent_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "auth/auth_state.h"
#include "control/control_devices.h"
#include "core/app_config.h"
#include "core/assets.h"
#include "core/handoffs.h"
#include "engine/runtime_loop.h"
#include "support/run_task.h"
#include "managed_states.h"
#include "core/web_view_inputs.h"
#include "modules.h"

namespace velmo::agent_test {

// Runs one cycle on a second thread while the calling thread plays the main thread, so work the
// cycle hands to the main thread can be carried out while the cycle is still in progress.
std::chrono::milliseconds AgentFixture::run_agent_cycle_playing_main() {
  // The explicit async policy matters: a deferred task would start only at get(), and the
  // zero-second poll below would never report it ready.
  auto pending =
      std::async(std::launch::async, [this] { return test_support::run_task(*runtime, engine::run_agent_cycle(app)); });
  const bool ended = main_thread->pump_until(
      [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, test_support::task_limit);
  EXPECT_TRUE(ended) << "the cycle did not end";
  return pending.get();
}

// Only the id and status vary; the remaining fields are fixed so tests can compare against known
// values.
engine::AgentRemoteSession plain_session(std::string id, std::string status) {
  engine::AgentRemoteSession session;
  session.id = std::move(id);
  session.status = std::move(status);
  session.access_type = "VIEW";
  session.expires_at = "2026-01-01T11:00:00Z";
  session.technician_name = "Technicien";
  return session;
}

AgentFixture::AgentFixture() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a mutable string, and
  // each fixture gets its own folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-agent-XXXXXX").string();
  temp = mkdtemp(pattern.data());
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  data_dir = *paths->app_data_folder();
  // The provider checks request times against this machine's clock.
  clock->set_wall_ms(epoch_ms(std::chrono::system_clock::now()));
  host = std::make_shared<platform::FakeWebViewHost>(
      *main_thread,
      core::web_view_inputs(std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()))));
  app.provide<Clock>(clock);
  app.provide<platform::Paths>(paths);
  app.provide<platform::KeyStore>(key_store);
  app.provide<platform::MainThread>(main_thread);
  velmo::place_managed_states(app);
  register_modules(app);
  std::filesystem::create_directories(data_dir);
  app.provide<platform::WebViewHost>(host);
  app.provide<core::Runtime>(runtime);
  app.provide<const control::ControlDevices>(
      std::make_shared<const control::ControlDevices>(nullptr, nullptr, clock, desktop));
  provider = test::Provider::start();
  agent_api = test::AgentApi::install(*provider);
  agent_api->add_code(code_a);
  // The origin exists only once the provider has started, so this has to come after that step.
  app.provide<engine::AgentOriginForTests>(std::make_shared<engine::AgentOriginForTests>(provider->origin()));

  // These callbacks capture the fixture itself, so it must outlive any call to them.
  core::change_handoffs(app, [this](core::Handoffs& handoffs) {
    handoffs.post_notice = [this](const core::App&, const core::NoticeText& notice, std::string_view key,
                                  std::uint64_t cooldown) {
      // The wording and cooldown are checked on arrival for every notice, so a test that triggers
      // a different one fails here. Only the key is kept, in posting order, duplicates included.
      EXPECT_EQ(notice.title, "Une intervention Velmo nécessite votre accord.");
      EXPECT_EQ(notice.message, "");
      EXPECT_EQ(notice.section, "Assistance");
      EXPECT_EQ(notice.category, "ASSISTANCE");
      EXPECT_EQ(cooldown, 86'400u);
      std::lock_guard lock(mutex_);
      notices_.emplace_back(key);
    };
    handoffs.clear_consent_notices = [this](const core::App&) {
      std::lock_guard lock(mutex_);
      ++consent_clears_;
    };
    handoffs.clear_window_attention = [this](const core::App&) {
      std::lock_guard lock(mutex_);
      ++attention_clears_;
    };
    handoffs.refresh_tray_tooltip = [](const core::App&) {};
  });
}

AgentFixture::~AgentFixture() {
  // The runtime and provider are stopped before the folder is deleted. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  runtime->stop();
  if (provider) provider->stop();
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

// A failed enrollment is recorded without stopping the test, and the caller gets a default state.
core::EnrollmentState AgentFixture::enroll() {
  auto enrolled = engine::enroll_agent(app, provider->origin(), code_a, std::string("Poste de test"));
  EXPECT_TRUE(enrolled.has_value()) << (enrolled ? "" : enrolled.error());
  return enrolled ? *enrolled : core::EnrollmentState{};
}

// Writes the signed-in state directly instead of going through a sign-in, with a profile that
// lists just the given device.
void AgentFixture::sign_in_listing(const std::string& device_id) {
  auto state = auth::auth_state(app).lock();
  // Session times are in whole seconds: a clock at 5,000,999 ms gives 5,000, and the session then
  // expires at 8,600.
  const std::uint64_t now = clock->now_ms() / 1000;
  state->session = auth::Credential{std::string(43, 'A'), provider->origin(), now + 3600, std::nullopt};
  state->signed_in = true;
  state->connected = true;
  state->profile_refreshed_at = now;
  state->profile = Json{{"devices", Json::array({Json{{"id", device_id}}})}};
}

// Imitates a restart: the new app gets its own managed states but shares the clock, paths, key
// store and main thread, so what was saved through them is still there. It receives no window
// host, runtime, control devices or recording handoffs from here.
std::unique_ptr<core::App> AgentFixture::next_start() const {
  auto next = std::make_unique<core::App>();
  next->provide<Clock>(clock);
  next->provide<platform::Paths>(paths);
  next->provide<platform::KeyStore>(key_store);
  next->provide<platform::MainThread>(main_thread);
  velmo::place_managed_states(*next);
  register_modules(*next);
  next->provide<engine::AgentOriginForTests>(std::make_shared<engine::AgentOriginForTests>(provider->origin()));
  return next;
}

void AgentFixture::show_main_window() {
  host->run([] {});
  main_thread->drain();
  // A failed ASSERT returns from this function at once, skipping the last drain, and it needs a
  // void return type.
  ASSERT_TRUE(host->show("main").has_value());
  main_thread->drain();
}

void AgentFixture::hide_main_window() {
  ASSERT_TRUE(host->hide("main").has_value());
  main_thread->drain();
}

// A file that cannot be opened gives nullopt, while an existing empty file gives an empty string,
// so tests can tell the two apart.
std::optional<std::string> AgentFixture::read(std::string_view name) const {
  std::ifstream in(file(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content; the stream closes on return, which flushes the bytes before a
// later read.
void AgentFixture::write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

engine::RuntimeRecord AgentFixture::runtime_record() const {
  auto record = engine::remote_runtime_state(app).lock();
  return record ? *record : engine::RuntimeRecord{};
}

std::vector<std::string> AgentFixture::posted_notices() const {
  // The copy is made before the lock is released, so the caller's list is unaffected by later
  // notices.
  std::lock_guard lock(mutex_);
  return notices_;
}

int AgentFixture::cleared_consent_notices() const {
  std::lock_guard lock(mutex_);
  return consent_clears_;
}

// Counts from construction on, so checking a single step means comparing the values before and
// after it.
int AgentFixture::cleared_window_attentions() const {
  std::lock_guard lock(mutex_);
  return attention_clears_;
}

}  // namespace velmo::agent_test
