// The async runtime (named threads, blocking pool, coroutines, panics, stop) and the
// main-thread hand-over (queue fake and the GLib implementation).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "core/crash_log.h"
#include "core/runtime.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fixed_paths.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/main_thread.h"
#include "support/run_task.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-runtime-XXXXXX").string();
    temp = mkdtemp(pattern.data());
    ::unsetenv("APPDATA");
    paths = std::make_shared<platform::FixedPaths>(temp);
    core::install_crash_log_hook(paths);
    core::Runtime::Options options;
    options.workers = 2;
    options.blocking_threads = 2;
    runtime = std::make_unique<core::Runtime>(options);
  }
  ~RuntimeTest() override {
    runtime->stop();
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }

  std::string crash_log() const {
    std::ifstream in(*core::crash_log_path(*paths));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path temp;
  std::shared_ptr<platform::FixedPaths> paths;
  std::unique_ptr<core::Runtime> runtime;
};

TEST_F(RuntimeTest, StartsOnFirstUseWithNamedWorkerAndBlockingThreads) {
  EXPECT_FALSE(runtime->running());
  std::promise<std::pair<std::string, bool>> worker;
  runtime->spawn([&] { worker.set_value({core::current_thread_label(), runtime->on_worker_thread()}); });
  EXPECT_TRUE(runtime->running());
  EXPECT_EQ(worker.get_future().get(), std::make_pair(std::string("velmo-runtime"), true));

  auto blocking = runtime->spawn_blocking(
      [&] { return std::make_pair(core::current_thread_label(), runtime->on_worker_thread()); });
  EXPECT_EQ(blocking.get(), std::make_pair(std::string("velmo-blocking"), false));
  EXPECT_FALSE(runtime->on_worker_thread());
}

TEST_F(RuntimeTest, CoroutinesAwaitBlockingWorkAndResumeOnTheWorkers) {
  std::promise<std::string> done;
  runtime->spawn([](core::Runtime& rt, std::promise<std::string>& out) -> asio::awaitable<void> {
    const std::string label = co_await rt.blocking([] { return core::current_thread_label(); });
    co_await rt.blocking([] {});
    out.set_value(label + " then " + core::current_thread_label());
  }(*runtime, done));
  EXPECT_EQ(done.get_future().get(), "velmo-blocking then velmo-runtime");
}

TEST_F(RuntimeTest, AnExceptionEscapingATaskIsReportedAndTheRuntimeGoesOn) {
  runtime->spawn([] { throw std::runtime_error("task failure one"); });
  auto failed = runtime->spawn_blocking([]() -> int { throw std::runtime_error("blocking failure two"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  std::promise<void> coroutine_done;
  runtime->spawn([](std::promise<void>& done) -> asio::awaitable<void> {
    struct Signal {
      std::promise<void>& done;
      ~Signal() { done.set_value(); }
    } signal{done};
    throw std::runtime_error("coroutine failure three");
    co_return;
  }(coroutine_done));
  coroutine_done.get_future().get();

  std::promise<int> after;
  runtime->spawn([&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
  // Each entry is written on the worker that ran its task, which may still be writing: wait
  // for all three.
  const auto all_written = [&] {
    const std::string log = crash_log();
    return log.find("one") != std::string::npos && log.find("two") != std::string::npos &&
           log.find("three") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !all_written(); ++i) std::this_thread::sleep_for(5ms);
  const std::string log = crash_log();
  EXPECT_NE(log.find("[velmo-runtime] panicked at"), std::string::npos) << log;
  EXPECT_NE(log.find("task failure one"), std::string::npos) << log;
  EXPECT_NE(log.find("[velmo-blocking] panicked at"), std::string::npos) << log;
  EXPECT_NE(log.find("blocking failure two"), std::string::npos) << log;
  EXPECT_NE(log.find("coroutine failure three"), std::string::npos) << log;
  // The place is where the task was spawned from.
  EXPECT_NE(log.find("runtime_test.cpp"), std::string::npos) << log;
}

// The main loop follows the same rule as the workers, the real loop and the tests' fake
// alike: a task that throws is written to the crash log and the next task runs.
TEST_F(RuntimeTest, ATaskThatThrowsOnTheMainLoopIsReportedAndTheLoopGoesOn) {
  platform::GlibMainThread glib;
  platform::FakeMainThread fake;
  const struct {
    platform::MainThread& main;
    std::function<void()> run_ready;
    std::string failure;
  } loops[] = {{glib,
                [] {
                  while (g_main_context_iteration(nullptr, FALSE)) {
                  }
                },
                "glib loop failure"},
               {fake, [&fake] { fake.drain(); }, "fake loop failure"}};
  for (const auto& loop : loops) {
    bool next_ran = false;
    const std::string failure = loop.failure;
    ASSERT_TRUE(platform::run_on_main(loop.main, [failure] { throw std::runtime_error(failure); }));
    ASSERT_TRUE(platform::run_on_main(loop.main, [&next_ran] { next_ran = true; }));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!next_ran && std::chrono::steady_clock::now() < deadline) loop.run_ready();
    EXPECT_TRUE(next_ran) << loop.failure;
    EXPECT_NE(crash_log().find(loop.failure), std::string::npos) << crash_log();
  }
  glib.mark_stopped();
}

TEST_F(RuntimeTest, StopDropsQueuedTasksAndALaterUseStartsAfresh) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  core::Runtime::Options options;
  options.workers = 1;
  core::Runtime single(options);
  single.spawn([&] {
    started.count_down();
    release.wait();
    ++ran;
  });
  started.wait();
  single.spawn([&] { ++ran; });  // queued behind the held worker
  std::thread stopper([&] { single.stop(); });
  // The stop has begun, so the queued task never starts, before the held one ends.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (single.running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  const bool stop_began = !single.running();
  release.count_down();
  stopper.join();
  ASSERT_TRUE(stop_began);
  EXPECT_FALSE(single.running());
  EXPECT_EQ(ran.load(), 1);

  std::promise<int> again;
  single.spawn([&] { again.set_value(2); });
  EXPECT_EQ(again.get_future().get(), 2);
  single.stop();
}

// Spawns on a runtime whose second worker cannot get a stack; the exit code: 0 when the
// spawn answered false and dropped the task unrun.
int spawn_without_room_for_a_second_thread() {
  core::Runtime::Options options;
  options.workers = 2;
  options.blocking_threads = 1;
  core::Runtime runtime(options);
  pthread_attr_t defaults;
  std::size_t stack = 0;
  pthread_getattr_default_np(&defaults);
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_destroy(&defaults);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  // Room for one thread's stack and small allocations, not for a second stack.
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + stack + stack / 4;
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  auto marker = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = marker;
  std::atomic<bool> ran{false};
  const bool spawned = runtime.spawn([marker = std::move(marker), &ran] { ran = true; });
  if (spawned || ran) return 1;
  return watch.expired() ? 0 : 2;
}

// The spawn answers false and the task is dropped; the worker that did start is stopped
// and joined rather than left running in a discarded runtime (which ended the process).
TEST(RuntimeDeathTest, AThreadThatCannotBeCreatedMakesTheSpawnAnswerFalse) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs address space beyond any small limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(spawn_without_room_for_a_second_thread()), ::testing::ExitedWithCode(0), "");
}

// ---- Lanes -----------------------------------------------------------------------------

// Holds lane jobs until released. A test releases it and lets the jobs end (stopping the
// runtime) before the gate goes out of scope.
struct Gate {
  std::latch open{1};
  void release() {
    if (!open.try_wait()) open.count_down();
  }
  void wait() { open.wait(); }
};

TEST_F(RuntimeTest, TheBlockingLaneGrowsWhileEveryThreadIsBusy) {
  core::Runtime::Options options;
  options.workers = 2;
  options.blocking_threads = 16;
  core::Runtime wide(options);
  Gate gate;
  std::latch all_started(10);
  std::vector<std::future<void>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(wide.spawn_blocking([&] {
      all_started.count_down();
      gate.wait();
    }));
  }
  all_started.wait();
  // Ten threads are held; the next call gets a thread of its own.
  EXPECT_EQ(wide.spawn_blocking([] { return 7; }).get(), 7);
  gate.release();
  for (auto& done : slow) done.get();
  wide.stop();
}

TEST_F(RuntimeTest, TheBlockingLaneStopsGrowingAtItsBound) {
  core::Runtime::Options options;
  options.blocking_threads = 2;
  core::Runtime narrow(options);
  Gate gate;
  std::latch both_started(2);
  auto first = narrow.spawn_blocking([&] {
    both_started.count_down();
    gate.wait();
  });
  auto second = narrow.spawn_blocking([&] {
    both_started.count_down();
    gate.wait();
  });
  both_started.wait();
  auto third = narrow.spawn_blocking([] { return core::current_thread_label(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout) << "a third thread was made past the bound";
  gate.release();
  EXPECT_EQ(third.get(), "velmo-blocking");
  first.get();
  second.get();
  narrow.stop();
}

TEST_F(RuntimeTest, LongJobsHaveTheirOwnLaneAndLeaveTheBlockingThreadsFree) {
  core::Runtime::Options options;
  options.blocking_threads = 1;
  options.long_job_threads = 2;
  core::Runtime lanes(options);
  Gate gate;
  std::latch held(2);
  std::promise<std::string> long_labels;
  std::promise<std::string> quick_label;
  for (int i = 0; i < 2; ++i) {
    lanes.spawn([](core::Runtime& rt, Gate& g, std::latch& h, std::promise<std::string>* out) -> asio::awaitable<void> {
      const std::string label = co_await rt.long_job([&] {
        h.count_down();
        g.wait();
        return core::current_thread_label();
      });
      if (out != nullptr) out->set_value(label);
    }(lanes, gate, held, i == 0 ? &long_labels : nullptr));
  }
  held.wait();
  // Both long jobs hold their threads; the one blocking thread is still free.
  lanes.spawn([](core::Runtime& rt, std::promise<std::string>& out) -> asio::awaitable<void> {
    out.set_value(co_await rt.blocking([] { return core::current_thread_label(); }));
  }(lanes, quick_label));
  auto quick = quick_label.get_future();
  ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(quick.get(), "velmo-blocking");
  gate.release();
  EXPECT_EQ(long_labels.get_future().get(), "velmo-long");
  lanes.stop();
}

TEST_F(RuntimeTest, ABoundedCallGivesUpAtItsLimitAndItsLateResultIsDropped) {
  Gate gate;
  std::promise<std::pair<std::optional<int>, std::optional<int>>> outcome;
  std::atomic<bool> late_call_ended{false};
  runtime->spawn([](core::Runtime& rt, Gate& g, std::atomic<bool>& ended,
                    std::promise<std::pair<std::optional<int>, std::optional<int>>>& out) -> asio::awaitable<void> {
    const auto hung = co_await rt.blocking_within(20ms, [&] {
      g.wait();
      ended = true;
      return 1;
    });
    const auto quick = co_await rt.blocking_within(5s, [] { return 2; });
    out.set_value({hung, quick});
  }(*runtime, gate, late_call_ended, outcome));
  const auto [hung, quick] = outcome.get_future().get();
  EXPECT_EQ(hung, std::nullopt);
  EXPECT_EQ(quick, std::optional<int>(2));
  EXPECT_FALSE(late_call_ended.load()) << "the hung call is still held";
  gate.release();
  runtime->stop();  // the hung call ends before the gate goes
  EXPECT_TRUE(late_call_ended.load());
}

TEST_F(RuntimeTest, ACoroutineWaitingForADroppedJobIsDestroyedWhenTheRuntimeStops) {
  core::Runtime::Options options;
  options.workers = 1;
  options.blocking_threads = 1;
  core::Runtime single(options);
  // The queued job owns `marker`; the held job lets go once the stop has dropped it.
  auto marker = std::make_shared<int>(0);
  const std::weak_ptr<int> queued_job = marker;
  std::latch holding(1);
  auto held = single.spawn_blocking([&] {
    holding.count_down();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!queued_job.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  });
  holding.wait();
  struct Witness {
    std::atomic<int>& ends;
    ~Witness() { ++ends; }
  };
  std::atomic<int> ends{0};
  std::atomic<bool> resumed{false};
  single.spawn([](core::Runtime& rt, std::shared_ptr<int> owned, std::atomic<int>& e,
                  std::atomic<bool>& r) -> asio::awaitable<void> {
    const Witness witness{e};
    auto job = [owned = std::move(owned)] {};
    co_await rt.blocking(std::move(job));  // queued behind the held job
    r = true;
  }(single, std::move(marker), ends, resumed));
  // The one worker runs handlers in order: once this task runs, the coroutine has handed
  // its job to the lane.
  std::latch reached(1);
  single.spawn([&] { reached.count_down(); });
  reached.wait();
  single.stop();
  held.get();
  EXPECT_TRUE(queued_job.expired());
  EXPECT_FALSE(resumed.load());
  EXPECT_EQ(ends.load(), 1) << "the waiting coroutine's frame was not destroyed";
}

TEST(ThreadLessRuntimeTest, NothingRunsButInsideRunUntilIdleOnTheCallingThread) {
  core::Runtime::Options options;
  options.thread_less = true;
  core::Runtime manual(options);
  std::vector<std::string> seen;
  bool done = false;
  manual.spawn([](core::Runtime& rt, std::vector<std::string>& out, bool& finished) -> asio::awaitable<void> {
    out.push_back(rt.on_worker_thread() ? "worker" : "elsewhere");
    out.push_back(co_await rt.blocking([&rt] { return rt.on_worker_thread() ? "worker" : "blocking"; }));
    out.push_back(co_await rt.long_job([] { return std::string("long"); }));
    finished = true;
  }(manual, seen, done));
  EXPECT_TRUE(seen.empty());
  EXPECT_GT(manual.run_until_idle(), 0u);
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{"worker", "blocking", "long"}));
  EXPECT_EQ(manual.run_until_idle(), 0u);
  EXPECT_FALSE(manual.on_worker_thread());
  manual.stop();
}

// The tests' own way to run a task to its end: the thread-less runtime is run by the
// caller, turn after turn with what it hands in between, a started one is waited for,
// and a task that does not end fails the test at the limit instead of hanging it.
TEST(RunTaskTest, RunsToTheEndOrStopsAtTheLimit) {
  for (const bool thread_less : {true, false}) {
    SCOPED_TRACE(thread_less ? "thread-less" : "with threads");
    core::Runtime::Options options;
    options.thread_less = thread_less;
    options.workers = 2;
    core::Runtime runtime(options);
    platform::FakeMainThread main;
    // The value comes from the blocking lane; on the thread-less runtime the task also
    // waits for the fake main thread, which only the caller's turns drain.
    auto through_main = [](core::Runtime& rt, platform::FakeMainThread& on) -> asio::awaitable<int> {
      const int value = co_await rt.blocking([] { return 41; });
      if (!rt.thread_less()) co_return value + 1;
      auto seen = std::make_shared<std::atomic<bool>>(false);
      platform::run_on_main(on, [seen] { *seen = true; });
      while (!*seen) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return value + 1;
    };
    EXPECT_EQ(test_support::run_task(runtime, through_main(runtime, main), [&main] { return main.drain(); }), 42);

    auto failing = []() -> asio::awaitable<int> {
      throw std::runtime_error("échec voulu");
      co_return 0;
    };
    EXPECT_THROW(test_support::run_task(runtime, failing()), std::runtime_error);

    auto never = [](core::Runtime& rt) -> asio::awaitable<void> {
      asio::steady_timer timer(rt.executor(), std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(test_support::run_task(runtime, never(runtime), {}, 100ms), test_support::TaskTimedOut);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);
    runtime.stop();
  }
}

// ---- Main thread -----------------------------------------------------------------------

TEST(FakeMainThreadTest, QueuesUntilDrainedAndRefusesOnceStopped) {
  platform::FakeMainThread main;
  EXPECT_TRUE(main.is_main_thread());
  int ran = 0;
  EXPECT_TRUE(platform::run_on_main(main, [&] { ++ran; }));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(ran, 1);

  std::thread([&] { EXPECT_FALSE(main.is_main_thread()); }).join();
  main.stop();
  EXPECT_FALSE(platform::run_on_main(main, [&] { ++ran; }));
  EXPECT_EQ(main.drain(), 0u);
}

TEST(FakeMainThreadTest, WaitingFormGetsTheResultTimesOutAndRunsInlineOnTheMainThread) {
  platform::FakeMainThread main;
  // On the main thread itself: at once.
  EXPECT_EQ(platform::run_on_main_and_wait(main, 1ms, [] { return 5; }), std::optional<int>(5));

  std::optional<std::string> answered;
  std::thread worker([&] { answered = platform::run_on_main_and_wait(main, 5s, [] { return std::string("done"); }); });
  EXPECT_TRUE(main.pump_until([&] { return main.pending() == 0 && answered.has_value(); }, 5s));
  worker.join();
  EXPECT_EQ(answered, std::optional<std::string>("done"));

  // Nobody runs the loop: the waiter gives up; the late task still runs safely afterwards.
  std::optional<bool> late = true;
  auto counter = std::make_shared<int>(0);
  std::thread impatient([&] { late = platform::run_on_main_and_wait(main, 20ms, [counter] { ++*counter; }); });
  impatient.join();
  EXPECT_EQ(late, std::nullopt);
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(*counter, 1);

  main.stop();
  std::optional<int> gone = 0;
  std::thread([&] { gone = platform::run_on_main_and_wait(main, 1s, [] { return 1; }); }).join();
  EXPECT_EQ(gone, std::nullopt);
}

TEST(GlibMainThreadTest, TasksPostedFromOtherThreadsRunInTheLoopNeverInline) {
  // Posts go to the default context, which this thread iterates as the GTK loop would.
  platform::GlibMainThread main;
  EXPECT_TRUE(main.is_main_thread());

  bool ran_inline = false;
  bool ran = false;
  EXPECT_TRUE(platform::run_on_main(main, [&] { ran = true; }));
  ran_inline = ran;
  EXPECT_FALSE(ran_inline);

  std::atomic<bool> from_worker{false};
  std::atomic<bool> worker_saw_main{true};
  std::thread worker([&] {
    worker_saw_main = main.is_main_thread();
    platform::run_on_main(main, [&] { from_worker = main.is_main_thread(); });
  });
  worker.join();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!ran || !from_worker) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(from_worker.load());
  EXPECT_FALSE(worker_saw_main.load());

  main.mark_stopped();
  EXPECT_FALSE(platform::run_on_main(main, [] {}));
}

TEST(GlibMainThreadTest, TellsWhenTheLoopWaitsForEvents) {
  platform::GlibMainThread main;
  EXPECT_FALSE(main.waiting_for_events()) << "no loop runs yet";
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Another thread looks while the loop idles, while it runs a long task and once it idles
  // again; then it ends the loop.
  std::vector<bool> seen;
  std::atomic<bool> in_task{false};
  std::thread looker([&] {
    auto waiting_within = [&](bool expected) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (main.waiting_for_events() != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      return main.waiting_for_events();
    };
    seen.push_back(waiting_within(true));
    platform::run_on_main(main, [&] {
      in_task = true;
      std::this_thread::sleep_for(300ms);
      in_task = false;
    });
    while (!in_task.load()) std::this_thread::sleep_for(1ms);
    seen.push_back(main.waiting_for_events());
    while (in_task.load()) std::this_thread::sleep_for(1ms);
    seen.push_back(waiting_within(true));
    platform::run_on_main(main, [loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  looker.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  // The loop ended in its last turn, after a task: it is not seen waiting.
  EXPECT_FALSE(main.waiting_for_events());
}

// A thread that sleeps while the loop idles: it sleeps only once the loop has waited the
// quiet time in one go, never while a task runs, and wakes as soon as the loop takes an
// event (a task posted from elsewhere) or ends. Each sleep is judged by when it ended
// against when its event was sent, which no load moves.
TEST(GlibMainThreadTest, ASleeperWakesAsSoonAsTheLoopTakesAnEvent) {
  platform::GlibMainThread main;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> event_at{0};
  const auto now = [] { return Clock::now().time_since_epoch().count(); };
  std::vector<std::string> failures;
  std::atomic<bool> in_task{false};
  std::atomic<bool> sleeping{false};
  // Sleeps, and says whether the sleep ended with the event that `cause` brings about once
  // the sleep has begun: at or after that event, and not long after it.
  const auto woken_by = [&](const std::function<void()>& cause, const std::string& what) {
    event_at = 0;
    std::thread causer([&] {
      while (!sleeping.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(300ms);
      cause();
    });
    while (!main.waiting_for_events()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);
    sleeping = true;
    main.sleep_while_idle(100ms);
    const auto ended = now();
    sleeping = false;
    causer.join();
    for (int i = 0; i < 2000 && event_at.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    const auto event = event_at.load();
    if (event == 0 || ended < event || ended - event > std::chrono::duration_cast<Clock::duration>(20s).count()) {
      failures.push_back(what + ": the sleep did not end with the event");
    }
  };
  std::thread sleeper([&] {
    while (!main.waiting_for_events()) std::this_thread::sleep_for(1ms);
    // Waiting, but not yet for the quiet time: answered at once.
    const auto from = Clock::now();
    main.sleep_while_idle(60s);
    if (Clock::now() - from > 30s) failures.push_back("slept before the loop had waited its quiet time");

    woken_by(
        [&] {
          event_at = now();
          platform::run_on_main(main, [] {});
        },
        "a task posted from elsewhere");

    // A loop busy in a task is not waiting: answered at once.
    std::atomic<bool> released{false};
    platform::run_on_main(main, [&] {
      in_task = true;
      const auto limit = Clock::now() + 60s;
      while (!released.load() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
      in_task = false;
    });
    while (!in_task.load()) std::this_thread::sleep_for(1ms);
    main.sleep_while_idle(1ms);
    if (!in_task.load()) failures.push_back("slept while the loop ran a task");
    released = true;
    while (in_task.load()) std::this_thread::sleep_for(1ms);

    woken_by(
        [&] {
          event_at = now();
          platform::run_on_main(main, [loop] { g_main_loop_quit(loop); });
        },
        "the loop's end");
  });
  g_main_loop_run(loop);
  main.mark_stopped();
  sleeper.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_FALSE(main.waiting_for_events());
}

}  // namespace
}  // namespace velmo
