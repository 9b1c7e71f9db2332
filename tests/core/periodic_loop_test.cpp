// The one loop helper (timed passes, sleeping until woken, the end, a task awaited within a
// limit) and the one main-thread wait (its stated limit, the main thread itself, no main thread at all).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/main_thread_call.h"
#include "core/periodic_loop.h"
#include "common/panic.h"
#include "core/runtime.h"
#include "platform/fake/fake_main_thread.h"
#include "support/run_task.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> ask_main(const core::App& on, std::chrono::milliseconds limit,
                               std::shared_ptr<std::promise<std::optional<int>>> answer) {
  answer->set_value(co_await core::await_main_thread(on, limit, [] { return 7; }));
}

class PeriodicLoopTest : public ::testing::Test {
 protected:
  PeriodicLoopTest() {
    core::Runtime::Options options;
    options.workers = 2;
    options.blocking_threads = 2;
    runtime = std::make_shared<core::Runtime>(options);
    app.provide<core::Runtime>(runtime);
  }
  ~PeriodicLoopTest() override { runtime->stop(); }

  // Waits (a bounded while) until `count` reaches `wanted`.
  static bool reaches(const std::atomic<int>& count, int wanted, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count.load() < wanted) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  core::App app;
  std::shared_ptr<core::Runtime> runtime;
};

TEST_F(PeriodicLoopTest, TimedPassesFollowOneAnotherWithoutOverlapUntilOneEndsTheLoop) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  core::start_loop(app, [passes, inside, overlapped]() -> asio::awaitable<core::LoopNext> {
    if (inside->fetch_add(1) != 0) overlapped->store(true);
    co_await core::pause_for(2ms);
    inside->fetch_sub(1);
    co_return passes->fetch_add(1) + 1 < 5 ? core::LoopNext::after(1ms) : core::LoopNext::end();
  });
  ASSERT_TRUE(reaches(*passes, 5));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes->load(), 5) << "the fifth pass ended the loop";
  EXPECT_FALSE(overlapped->load());
}

std::atomic<int> reported_panics{0};
void count_panic(std::source_location, std::string_view) { reported_panics.fetch_add(1); }

TEST_F(PeriodicLoopTest, AFailedPassIsReportedAndTheLoopGoesOnInItsRhythm) {
  reported_panics = 0;
  set_panic_reporter(count_panic);
  auto passes = std::make_shared<std::atomic<int>>(0);
  const auto started = std::chrono::steady_clock::now();
  auto second_at = std::make_shared<std::atomic<std::int64_t>>(0);
  // The first pass fails before the loop ever asked for a pause, the third after it asked
  // for 5 ms; the fourth ends the loop.
  core::start_loop(app, [passes, second_at, started]() -> asio::awaitable<core::LoopNext> {
    const int pass = passes->fetch_add(1) + 1;
    co_await core::pause_for(1ms);
    if (pass == 2) {
      second_at->store(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
    if (pass == 1 || pass == 3) throw std::runtime_error("pass " + std::to_string(pass));
    co_return pass == 4 ? core::LoopNext::end() : core::LoopNext::after(5ms);
  });
  const bool went_on = reaches(*passes, 4);
  std::this_thread::sleep_for(30ms);
  set_panic_reporter(nullptr);
  ASSERT_TRUE(went_on) << "no failure ends the loop";
  EXPECT_EQ(passes->load(), 4) << "the fourth pass ended it";
  EXPECT_EQ(reported_panics.load(), 2) << "each failure is reported";
  EXPECT_GE(second_at->load(), 1000) << "a failure before any rhythm waits one second";
}

TEST_F(PeriodicLoopTest, TheFirstPassWaitsForTheFirstPause) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  const auto started = std::chrono::steady_clock::now();
  auto ran_at = std::make_shared<std::atomic<std::int64_t>>(0);
  auto pass = [passes, ran_at, started]() -> asio::awaitable<void> {
    ran_at->store(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    passes->fetch_add(1);
    co_return;
  };
  core::start_loop(app, core::every(1h, std::move(pass)), 60ms);
  ASSERT_TRUE(reaches(*passes, 1));
  EXPECT_GE(ran_at->load(), 60);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(passes->load(), 1) << "the next one is an hour away";
}

TEST_F(PeriodicLoopTest, ASleepingLoopMakesNoPassUntilWokenAndAWakeBringsOneAtOnce) {
  core::PeriodicLoop loop;
  loop.wake();  // before the start: harmless
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto watching = std::make_shared<std::atomic<bool>>(false);
  auto slept = std::make_shared<std::atomic<int>>(0);  // passes that asked to sleep
  loop.start(app, [passes, watching, slept]() -> asio::awaitable<core::LoopNext> {
    passes->fetch_add(1);
    if (watching->load()) co_return core::LoopNext::after(5ms);
    slept->fetch_add(1);
    co_return core::LoopNext::when_woken();
  });
  ASSERT_TRUE(reaches(*passes, 1));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(passes->load(), 1) << "asleep: no pass without a wake";

  loop.wake();
  ASSERT_TRUE(reaches(*passes, 2));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(passes->load(), 2) << "one wake, one pass";

  // Something to watch: the loop keeps its period until there is nothing left.
  watching->store(true);
  loop.wake();
  ASSERT_TRUE(reaches(*passes, 6));
  const int slept_before = slept->load();
  watching->store(false);
  // The pass after the change asks to sleep, however late a busy machine runs it.
  ASSERT_TRUE(reaches(*slept, slept_before + 1));
  const int settled = passes->load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(passes->load(), settled) << "asleep again once nothing is watched";
}

TEST_F(PeriodicLoopTest, AWakeDuringAPassThatWantsToSleepMakesItLookOnceMore) {
  core::PeriodicLoop loop;
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto entered = std::make_shared<std::promise<void>>();
  auto go_on = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::shared_future<void>>(go_on->get_future().share());
  loop.start(app, [passes, entered, released, this]() -> asio::awaitable<core::LoopNext> {
    if (passes->fetch_add(1) == 0) {
      entered->set_value();
      auto wait = [released] { released->wait(); };
      co_await core::runtime_for(app).blocking(std::move(wait));
    }
    co_return core::LoopNext::when_woken();
  });
  entered->get_future().wait();
  loop.wake();  // the first pass has read its state already
  go_on->set_value();
  ASSERT_TRUE(reaches(*passes, 2)) << "the change during the pass is looked at";
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(passes->load(), 2);
}

TEST_F(PeriodicLoopTest, AWakeAfterTheRuntimeStoppedTouchesNothing) {
  core::PeriodicLoop loop;
  auto passes = std::make_shared<std::atomic<int>>(0);
  loop.start(app, [passes]() -> asio::awaitable<core::LoopNext> {
    passes->fetch_add(1);
    co_return core::LoopNext::when_woken();
  });
  ASSERT_TRUE(reaches(*passes, 1));
  runtime->stop();
  loop.wake();
  EXPECT_EQ(passes->load(), 1);
}

TEST_F(PeriodicLoopTest, TheMainThreadWaitAnswersWithinItsLimitOrNot) {
  auto main = std::make_shared<platform::FakeMainThread>();
  core::App without_main;
  without_main.provide<core::Runtime>(runtime);
  app.provide<platform::MainThread>(main);

  auto ask = [](const core::App& on, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::promise<std::optional<int>>>();
    core::runtime_for(on).spawn(ask_main(on, limit, answer));
    return answer->get_future();
  };

  auto answered = ask(app, 5s);
  ASSERT_TRUE(main->pump_until([&] { return answered.wait_for(0s) == std::future_status::ready; }, 5s));
  EXPECT_EQ(answered.get(), std::optional<int>(7));

  auto late = ask(app, 20ms);  // nobody runs the main loop
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late.get(), std::nullopt);
  main->drain();  // the late call still runs; its answer is dropped

  auto nowhere = ask(without_main, 5s);
  ASSERT_EQ(nowhere.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(nowhere.get(), std::nullopt) << "no main thread: no answer, no wait";

  // On the main thread itself the call runs at once, whatever the limit.
  main->drain();
  EXPECT_EQ(core::call_on_main_thread(app, 0ms, [] { return 3; }), std::optional<int>(3));
}

asio::awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
  co_await core::pause_for(delay);
  if (value < 0) throw std::runtime_error("refused");
  co_return value;
}

// A task awaited within a limit: its value in time, none past the limit or after an
// exception. The runtime is thread-less: a wait that held a thread would hold the only one.
TEST(AwaitWithin, ATaskIsAwaitedWithinItsLimitWithoutHoldingAThread) {
  core::Runtime::Options options;
  options.thread_less = true;
  core::Runtime runtime(options);
  const auto within = [&runtime](std::chrono::milliseconds limit, std::chrono::milliseconds delay, int value) {
    return test_support::run_task(runtime, core::await_within(limit, answer_after(delay, value)));
  };
  EXPECT_EQ(within(5s, 1ms, 4), std::optional<int>(4));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(within(20ms, 10s, 4), std::nullopt) << "too late";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the limit, not the task, ended the wait";
  EXPECT_EQ(within(5s, 1ms, -1), std::nullopt) << "ended by an exception";
  runtime.stop();
}

// A loop whose runtime stops before its first pass ran lets go of its strand with the
// runtime: the loop's handle outlives both, and the sanitizer build would see the strand
// reach into the runtime's freed context if it kept it.
TEST(PeriodicLoopLifetime, ALoopStoppedBeforeItsFirstPassLetsGoOfTheRuntime) {
  core::App app;
  core::Runtime::Options options;
  options.thread_less = true;
  auto runtime = std::make_shared<core::Runtime>(options);
  app.provide<core::Runtime>(runtime);
  auto ran = std::make_shared<std::atomic<int>>(0);
  const core::PeriodicLoop loop;
  loop.start(app, [ran]() -> asio::awaitable<core::LoopNext> {
    ran->fetch_add(1);
    co_return core::LoopNext::end();
  });
  runtime->stop();
  runtime.reset();
  loop.wake();  // harmless once the runtime is gone
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace velmo
