// An App as start-up leaves it for computer care, on fakes (clock, data folder, key store,
// main thread, web views, status-bar icon, notifier, launch at login), with a runtime of
// its own, stopped before the App goes, and the local provider with care's routes.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/agent_link.h"
#include "common/clock.h"
#include "common/json.h"
#include "core/app.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "platform/fake/autostart.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/memory_key_store.h"
#include "platform/fake/notifier.h"
#include "platform/fake/tray_icon.h"
#include "provider/care_routes.h"
#include "provider/provider.h"
#include "support/run_task.h"

namespace velmo::care_test {

// The test device key: a fixed Ed25519 seed and its raw public key.
std::string test_device_seed();
std::string test_device_public_key();

class CareFixture : public ::testing::Test {
 protected:
  CareFixture();
  ~CareFixture() override;

  std::filesystem::path data_folder() const;
  std::vector<core::DiagnosticRecord> journal() const;
  std::vector<std::string> journal_events() const;
  std::vector<std::string> journal_lines() const;  // "EVENT OUTCOME[ status]"
  // Creates the configured windows (the main one hidden) as the event loop does.
  void open_configured_windows();
  const platform::FakeWebViewHost::FakeWindow& main_window() const;
  void launched_with(std::vector<std::string> arguments);
  // The computer enrolled with the provider, its uploads signed with the test key.
  core::EnrollmentState enroll();
  // A signed-in, connected account of user `user_id` on the provider's origin.
  void sign_in(const std::string& user_id);
  void sign_out();

  // Runs `task` on the runtime and waits for its result (see run_task).
  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run_task(*runtime, std::move(task));
  }

  std::filesystem::path temp;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<platform::FakeMainThread> main_thread = std::make_shared<platform::FakeMainThread>();
  std::shared_ptr<platform::FakeWebViewHost> host;
  std::shared_ptr<platform::FakeTrayIcons> tray = std::make_shared<platform::FakeTrayIcons>();
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
  std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
  std::shared_ptr<platform::MemoryKeyStore> key_store = std::make_shared<platform::MemoryKeyStore>();
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
  std::unique_ptr<test::Provider> provider;
  std::unique_ptr<test::CareRoutes> care;
};

}  // namespace velmo::care_test
