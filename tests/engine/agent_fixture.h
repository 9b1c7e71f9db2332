// An App as start-up leaves it, on fakes (clock, data folder, key store, main thread, web
// views, desktop session), with its own runtime and a local provider that serves the agent API; the built-in
// origin of the agent is the provider's. Helpers to enrol, to hold a signed-in account that
// lists the device, to show the main window and to count the notices the agent posts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "core/app.h"
#include "core/runtime.h"
#include "engine/enrollment.h"
#include "engine/remote_runtime_state.h"
#include "platform/fake/desktop_session.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/memory_key_store.h"
#include "provider/agent_routes.h"
#include "provider/provider.h"

namespace velmo::agent_test {

// 64 hexadecimal digits the provider accepts once (see AgentFixture::code).
inline const std::string code_a = std::string(32, 'a') + std::string(32, 'b');

// A session record with every optional member absent.
engine::AgentRemoteSession plain_session(std::string id = "s-1", std::string status = "ACTIVE");

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture();
  ~AgentFixture() override;

  // Enrols through the local provider with `code_a`; fails the test when it does not.
  core::EnrollmentState enroll();
  // A signed-in, connected session of the provider's origin whose fresh profile lists
  // `device_id`.
  void sign_in_listing(const std::string& device_id);
  // A second App on the same data folder and key store, as the next start finds them.
  std::unique_ptr<core::App> next_start() const;
  void show_main_window();
  void hide_main_window();
  // One cycle of the agent loop on the App's runtime, the test thread playing the main
  // thread until it ends; answers the pause it asks for.
  std::chrono::milliseconds run_agent_cycle_playing_main();
  std::filesystem::path file(std::string_view name) const { return data_dir / name; }
  std::optional<std::string> read(std::string_view name) const;
  void write(std::string_view name, std::string_view bytes) const;
  engine::RuntimeRecord runtime_record() const;
  // The keys of the notices posted through the core's post_notice hand-off.
  std::vector<std::string> posted_notices() const;
  int cleared_consent_notices() const;
  int cleared_window_attentions() const;

  std::filesystem::path temp;
  std::filesystem::path data_dir;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<platform::FakeMainThread> main_thread = std::make_shared<platform::FakeMainThread>();
  std::shared_ptr<platform::FakeWebViewHost> host;
  // An X11 desktop with a compositor, where the guidance overlay may show.
  std::shared_ptr<platform::FakeDesktopSession> desktop = std::make_shared<platform::FakeDesktopSession>();
  std::shared_ptr<platform::MemoryKeyStore> key_store = std::make_shared<platform::MemoryKeyStore>();
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
  std::unique_ptr<test::Provider> provider;
  std::shared_ptr<test::AgentApi> agent_api;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  int consent_clears_ = 0;
  int attention_clears_ = 0;
};

}  // namespace velmo::agent_test
