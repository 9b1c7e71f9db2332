// An App for the dispatcher and the core commands: managed states, a fake clock, paths in
// a temporary folder, fake probes and opener, a recording quit hook and a runtime of its
// own (so tasks of one test never outlive it). Calls are dispatched as the web-view layer
// does and their single answer is awaited.
#pragma once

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
#include "core/command_table.h"
#include "core/quit_hook.h"
#include "core/runtime.h"
#include "platform/fake/disk_inventory.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/system_probe.h"
#include "platform/fake/url_opener.h"

namespace velmo::dispatcher_test {

class RecordingQuitHook final : public core::QuitHook {
 public:
  void local_stop_and_exit(int exit_code) override;
  std::vector<int> exit_codes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> codes_;
};

// What one dispatched call came to.
struct Outcome {
  bool handled = false;
  std::optional<core::CommandAnswer> answer;  // none: no answer within the wait
  int answers = 0;                            // how many times the responder was called
};

class DispatcherFixture : public ::testing::Test {
 protected:
  DispatcherFixture();
  ~DispatcherFixture() override;

  // Dispatches through the table placed in the App (or `table`) and waits up to 5 s for
  // the answer.
  Outcome call(const std::string& name, Json args = Json::object());
  Outcome call(std::span<const core::CommandSpec> table, const std::string& name, Json args = Json::object());

  // The answer of a call that must be handled and answered.
  core::CommandAnswer answer(const std::string& name, Json args = Json::object());

  std::filesystem::path data_folder() const;
  // The crash log's entries so far (empty when none was written).
  std::string crash_log() const;

  std::filesystem::path temp;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<platform::FakeSystemProbe> probe = std::make_shared<platform::FakeSystemProbe>();
  std::shared_ptr<platform::FakeDiskInventory> disks = std::make_shared<platform::FakeDiskInventory>();
  std::shared_ptr<platform::FakeUrlOpener> opener = std::make_shared<platform::FakeUrlOpener>();
  std::shared_ptr<RecordingQuitHook> quit_hook = std::make_shared<RecordingQuitHook>();
  std::shared_ptr<core::Runtime> runtime;
};

// A text answer, or "<value>" plus its JSON for a value (for readable failures).
std::string describe(const core::CommandAnswer& answer);

}  // namespace velmo::dispatcher_test
