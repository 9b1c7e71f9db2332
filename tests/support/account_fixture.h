// An App as start-up leaves it, on fakes (clock, data folder, key store, main thread, web
// views), with a runtime of its own and a local provider; helpers to hold a session and to
// run the account's coroutines to their end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "common/clock.h"
#include "common/json.h"
#include "core/app.h"
#include "core/runtime.h"
#include "core/app_config.h"
#include "core/assets.h"
#include "core/web_view_inputs.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/memory_key_store.h"
#include "provider/provider.h"
#include "support/run_task.h"

namespace velmo::account_test {

// A token of the 43-character form.
inline constexpr std::string_view token_a = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr std::string_view token_b = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// A profile that passes every rule; `space` becomes activeSpace.id when given.
Json valid_profile(std::optional<std::string> space = std::nullopt);

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture();
  ~AccountFixture() override;

  std::uint64_t now_secs() const { return clock->now_ms() / 1000; }
  // Holds a session for the provider's origin expiring `lifetime` seconds from now.
  auth::Credential hold_session(std::uint64_t lifetime = 2'592'000, std::optional<std::string> space = std::nullopt,
                                std::string_view token = token_a);
  auth::AuthRecord record() const;
  std::filesystem::path session_file() const;
  // The session file, opened and parsed.
  std::optional<auth::Credential> stored_session() const;

  // Runs `task` on the runtime and waits for its result (see run_task).
  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run_task(*runtime, std::move(task));
  }

  // Runs `call` on another thread while the provider holds its request to `method path`:
  // once the request has arrived, `meanwhile` runs, then `answer` fills the held answer.
  // Answers what `call` gave.
  template <class Call>
  auto while_held(const std::string& method, const std::string& path, std::function<void(httplib::Response&)> answer,
                  const std::function<void()>& meanwhile, Call call) -> decltype(call()) {
    // Shared with the route, which outlives this call: a later request of the same path is
    // answered at once and counts no second arrival.
    auto arrived = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    provider->route(method, path,
                    [arrived, first, released, answer](const httplib::Request&, httplib::Response& response) {
                      if (first->exchange(false)) arrived->set_value();
                      released.wait();
                      answer(response);
                    });
    auto arrival = arrived->get_future();
    auto pending = std::async(std::launch::async, std::move(call));
    // The call ends without sending the request, or the request arrives: the test goes on
    // either way, and says which.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrival.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (arrival.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      meanwhile();
    } else {
      ADD_FAILURE() << "the request " << method << " " << path << " never reached the provider";
    }
    release->set_value();
    return pending.get();
  }

  std::filesystem::path temp;
  std::filesystem::path data_dir;  // the application data folder
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<platform::FakeMainThread> main_thread = std::make_shared<platform::FakeMainThread>();
  std::shared_ptr<platform::FakeWebViewHost> host = std::make_shared<platform::FakeWebViewHost>(
      *main_thread,
      core::web_view_inputs(std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()))));
  std::shared_ptr<platform::MemoryKeyStore> key_store = std::make_shared<platform::MemoryKeyStore>();
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
  std::unique_ptr<test::Provider> provider;
};

}  // namespace velmo::account_test
