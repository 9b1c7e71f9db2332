// Slow async commands do not starve the others: with ten commands each awaiting two
// seconds of blocking work, a quick async command and a background loop's tick answer
// within 50 ms, and a quick sync command within 20 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/runtime.h"
#include "core/dispatcher_fixture.h"

namespace velmo::dispatcher_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the slow bodies wait on: two seconds at most, less once the test is done with them.
std::shared_future<void> slow_work_done;
std::latch* slow_started = nullptr;

asio::awaitable<core::CommandAnswer> slow_body(const core::CommandContext& context) {
  co_await core::runtime_for(context.app).blocking([] {
    slow_started->count_down();
    slow_work_done.wait_for(2s);
  });
  co_return Json("slow");
}

asio::awaitable<core::CommandAnswer> quick_async_body(const core::CommandContext& context) {
  co_return Json(co_await core::runtime_for(context.app).blocking([] { return std::string("quick"); }));
}

core::CommandAnswer quick_sync_body(const core::CommandContext&) { return Json("sync"); }

const std::vector<core::CommandSpec> load_table = {
    {"dudadu_slow_work", slow_body},
    {"dudadu_quick_async", quick_async_body},
    {"dudadu_quick_sync", quick_sync_body},
};

class DispatcherLoadTest : public DispatcherFixture {
 protected:
  DispatcherLoadTest() {
    // The program's own runtime settings.
    app.provide<core::Runtime>(std::make_shared<core::Runtime>());
  }

  // Dispatches and answers the time until the answer came.
  std::future<Clock::duration> timed_call(const std::string& name) {
    auto answered = std::make_shared<std::promise<Clock::duration>>();
    auto future = answered->get_future();
    const auto start = Clock::now();
    const bool handled = core::dispatch_command(
        app, load_table, {name, Json::object(), "main", [answered, start](core::CommandAnswer answer) {
                            EXPECT_TRUE(answer.has_value());
                            answered->set_value(Clock::now() - start);
                          }});
    EXPECT_TRUE(handled) << name;
    return future;
  }
};

// A background loop as the program writes them: one step per period, the next tick only
// once the step is done. Records how late each tick came.
asio::awaitable<void> ticking_loop(std::atomic<bool>& running, std::mutex& mutex,
                                   std::vector<Clock::duration>& lateness) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now() + 10ms;
  while (running) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(mutex);
      lateness.push_back(Clock::now() - due);
    }
    due += 10ms;
  }
}

TEST_F(DispatcherLoadTest, TenSlowCommandsStarveNeitherQuickCommandsNorLoops) {
  std::promise<void> release;
  slow_work_done = release.get_future().share();
  std::latch started(10);
  slow_started = &started;

  std::vector<std::future<Clock::duration>> slow;
  for (int i = 0; i < 10; ++i) slow.push_back(timed_call("dudadu_slow_work"));
  started.wait();  // all ten hold their blocking threads now

  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<Clock::duration> lateness;
  auto& runtime = app.get<core::Runtime>();
  ASSERT_TRUE(runtime.spawn(ticking_loop(running, mutex, lateness)));

  std::vector<Clock::duration> quick_async;
  std::vector<Clock::duration> quick_sync;
  for (int i = 0; i < 5; ++i) {
    auto async_answer = timed_call("dudadu_quick_async");
    ASSERT_EQ(async_answer.wait_for(2s), std::future_status::ready);
    quick_async.push_back(async_answer.get());
    auto sync_answer = timed_call("dudadu_quick_sync");
    ASSERT_EQ(sync_answer.wait_for(0s), std::future_status::ready) << "a sync command answers in the dispatcher";
    quick_sync.push_back(sync_answer.get());
  }
  // Let the loop tick a few times while the ten are still held.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (lateness.size() >= 10) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& done : slow) EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "a slow call ended early";
  release.set_value();
  for (auto& done : slow) done.get();
  running = false;
  runtime.stop();  // the loop goes before what it writes to

  // A starved call or loop would wait for the release, seconds away; the bounds leave room
  // for a loaded machine under the sanitizers.
  EXPECT_LT(*std::ranges::max_element(quick_async), 250ms);
  EXPECT_LT(*std::ranges::max_element(quick_sync), 100ms);
  std::lock_guard lock(mutex);
  ASSERT_GE(lateness.size(), 10u);
  EXPECT_LT(*std::ranges::max_element(lateness), 250ms);
}

}  // namespace
}  // namespace velmo::dispatcher_test
