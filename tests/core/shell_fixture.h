// An App as start-up leaves it, on fakes: a fake clock, a temporary data folder, the
// eleven managed states, the fake plugins, web views, main thread and status-bar icon.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/app.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "platform/fake/autostart.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/memory_key_store.h"
#include "platform/fake/notifier.h"
#include "platform/fake/process.h"
#include "platform/fake/tray_icon.h"

namespace velmo::shell_test {

// A fake web-view host on the application's own configuration.
std::shared_ptr<platform::FakeWebViewHost> fake_web_view_host(platform::MainThread& main);

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture();
  ~ShellFixture() override;

  std::vector<core::DiagnosticRecord> journal() const;
  std::vector<std::string> journal_events() const;
  std::filesystem::path data_folder() const;
  // The command line start-up placed.
  void launched_with(std::vector<std::string> arguments);
  // Creates the configured windows (the main one hidden) as the event loop does.
  void open_configured_windows();
  const platform::FakeWebViewHost::FakeWindow& main_window() const;

  std::filesystem::path temp;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<platform::FakeProcess> process = std::make_shared<platform::FakeProcess>();
  std::shared_ptr<platform::FakeMainThread> main_thread = std::make_shared<platform::FakeMainThread>();
  std::shared_ptr<platform::FakeWebViewHost> host = fake_web_view_host(*main_thread);
  std::shared_ptr<platform::FakeTrayIcons> tray = std::make_shared<platform::FakeTrayIcons>();
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
  // Start-up always places launch at login; the care load's first start switches it.
  std::shared_ptr<platform::FakeAutostart> launch_at_login = std::make_shared<platform::FakeAutostart>();
  std::shared_ptr<platform::MemoryKeyStore> key_store = std::make_shared<platform::MemoryKeyStore>();
  // The fixture's own runtime, stopped before the App goes: work a test starts in the
  // background (an update check from the menu) never outlives the App it reads.
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
};

}  // namespace velmo::shell_test
