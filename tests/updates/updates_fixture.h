// An App for the update module: the managed states, a fake clock, a temporary data folder,
// a runtime of its own, the fake self-update plugin and a channel on a loopback origin.
// Checks and other coroutines are spawned on the runtime and awaited from the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/app.h"
#include "core/runtime.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/self_update.h"
#include "support/run_task.h"
#include "updates/update_channel.h"
#include "updates/update_check.h"
#include "updates/update_state.h"

namespace velmo::updates_test {

using JournalEntry = std::pair<std::string, std::string>;  // event, outcome

class UpdatesFixture : public ::testing::Test {
 protected:
  UpdatesFixture();
  ~UpdatesFixture() override;

  // Places `channel` (the default one is on "https://127.0.0.1:29300").
  void use_channel(updates::UpdateChannel channel);
  updates::UpdateChannel channel() const;

  // Runs `task` on the runtime and waits for it (see run_task).
  template <class T>
  T await(asio::awaitable<T> task);
  std::expected<updates::UpdateSnapshot, std::string> check();

  // The update record, copied under its lock.
  updates::UpdateRecord record() const;
  // Forgets every check and journal record, as at the start of the process.
  void reset_update_state();
  // Places a ready update of `version` as a finished check would.
  void put_ready_update(const std::string& version, std::string archive = "archive-bytes");
  // The remote runtime holds a session in `status`.
  void hold_session(const std::string& status);
  std::vector<JournalEntry> journal() const;
  std::filesystem::path data_folder() const;

  std::filesystem::path temp;
  // Declared before the App: a web-view host placed in it keeps a reference to it.
  platform::FakeMainThread main_thread;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<core::Runtime> runtime;
  std::shared_ptr<platform::FakeSelfUpdate> plugin = std::make_shared<platform::FakeSelfUpdate>();
};

// A whole file's bytes (empty when it cannot be read).
std::string read_whole(const std::filesystem::path& path);

// An offer as the feed of `channel` would make it, passing every rule.
platform::UpdateOffer good_offer(const updates::UpdateChannel& channel, const std::string& version = "0.5.4");

template <class T>
T UpdatesFixture::await(asio::awaitable<T> task) {
  return test_support::run_task(*runtime, std::move(task));
}

}  // namespace velmo::updates_test
