// The async runtime (named threads, blocking pool, coroutines, panics, stop) and the
// main-thread hand-over (queue fake and the GLib implementation).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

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

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Each test gets its own folder, a crash log inside it and a runtime with two workers and two
// blocking threads.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-runtime-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own mutable
    // buffer.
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
    // Stopped before the folder goes, so that no task is still writing its crash entry while the
    // folder is removed. The error code keeps remove_all from throwing out of a destructor.
    runtime->stop();
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  }

  // A log that does not exist yet reads as an empty string, which lets a test poll for an entry
  // before it is written.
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
  // The values are taken on the worker and checked on the test thread through the promise; this
  // first spawn is also what starts the threads.
  runtime->spawn([&] { worker.set_value({core::current_thread_label(), runtime->on_worker_thread()}); });
  EXPECT_TRUE(runtime->running());
  EXPECT_EQ(worker.get_future().get(), std::make_pair(std::string("velmo-runtime"), true));

  // A blocking thread belongs to the runtime but does not count as a worker, and neither does the
  // test thread.
  auto blocking = runtime->spawn_blocking([&] { return std::make_pair(core::current_thread_label(), runtime->on_worker_thread()); });
  EXPECT_EQ(blocking.get(), std::make_pair(std::string("velmo-blocking"), false));
  EXPECT_FALSE(runtime->on_worker_thread());
}

TEST_F(RuntimeTest, CoroutinesAwaitBlockingWorkAndResumeOnTheWorkers) {
  std::promise<std::string> done;
  // The runtime and the promise are parameters, not captures: a coroutine's frame keeps its
  // parameters, while captures live in the lambda object, which is gone once this statement ends.
  runtime->spawn([](core::Runtime& rt, std::promise<std::string>& out) -> asio::awaitable<void> {
    const std::string label = co_await rt.blocking([] { return core::current_thread_label(); });
    co_await rt.blocking([] {});
    // The first label was read inside the blocking call, the second after the awaits, so the text
    // shows both the move to the pool and the return to a worker.
    out.set_value(label + " then " + core::current_thread_label());
  }(*runtime, done));
  EXPECT_EQ(done.get_future().get(), "velmo-blocking then velmo-runtime");
}

TEST_F(RuntimeTest, AnExceptionEscapingATaskIsReportedAndTheRuntimeGoesOn) {
  // A plain spawn has no future, so its exception shows up only in the log; spawn_blocking both
  // logs it and hands it to the future.
  runtime->spawn([] { throw std::runtime_error("task failure one"); });
  auto failed = runtime->spawn_blocking([]() -> int { throw std::runtime_error("blocking failure two"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  std::promise<void> coroutine_done;
  runtime->spawn([](std::promise<void>& done) -> asio::awaitable<void> {
    // Its destructor runs while the exception unwinds the body, so the test learns that the
    // coroutine has failed although it does not return normally. That is before the handler has
    // logged the failure, hence the polling below.
    struct Signal {
      std::promise<void>& done;
      ~Signal() { done.set_value(); }
    } signal{done};
    throw std::runtime_error("coroutine failure three");
    // Not reached, but it makes the lambda a coroutine. Without it the body would be a plain
    // function and throw on the test thread, at the call.
    co_return;
  }(coroutine_done));
  coroutine_done.get_future().get();

  std::promise<int> after;
  runtime->spawn([&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
  // Entries are written before the failing task ends; give the coroutine's handler a beat.
  for (int i = 0; i < 100 && crash_log().find("three") == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
  // The polling above gives up after 100 waits of 5 ms, about half a second; a missing entry then
  // fails the checks below with the log printed.
  const std::string log = crash_log();
  EXPECT_NE(log.find("[velmo-runtime] panicked at"), std::string::npos) << log;
  EXPECT_NE(log.find("task failure one"), std::string::npos) << log;
  EXPECT_NE(log.find("[velmo-blocking] panicked at"), std::string::npos) << log;
  EXPECT_NE(log.find("blocking failure two"), std::string::npos) << log;
  EXPECT_NE(log.find("coroutine failure three"), std::string::npos) << log;
  // The place is where the task was spawned from.
  EXPECT_NE(log.find("runtime_test.cpp"), std::string::npos) << log;
}

TEST_F(RuntimeTest, StopDropsQueuedTasksAndALaterUseStartsAfresh) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  core::Runtime::Options options;
  options.workers = 1;
  // A single worker, so the second task cannot start while the first one waits on the release
  // latch.
  core::Runtime single(options);
  single.spawn([&] {
    started.count_down();
    release.wait();
    ++ran;
  });
  // Without this wait the stop could come before the first task had begun, and the count would not
  // be certain.
  started.wait();
  single.spawn([&] { ++ran; });  // queued behind the held worker
  std::thread stopper([&] { single.stop(); });
  // Gives stop time to begin while the worker is still held. Released earlier, the worker could
  // take the queued task too and the count would be 2.
  std::this_thread::sleep_for(20ms);
  release.count_down();
  stopper.join();
  EXPECT_FALSE(single.running());
  // The running task was allowed to finish and the queued one was dropped.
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
  // Built before the limit is set; its threads are created at the first spawn, which is when they
  // meet the limit.
  core::Runtime runtime(options);
  pthread_attr_t defaults;
  std::size_t stack = 0;
  pthread_getattr_default_np(&defaults);
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_destroy(&defaults);
  long pages = 0;
  // The first field of statm is the process's whole address space in pages. With a default stack
  // of 8 MiB, the limit becomes that size plus 8 + 2 MiB: one stack fits, and the 2 MiB left
  // cannot hold another.
  std::ifstream("/proc/self/statm") >> pages;
  // Room for one thread's stack and small allocations, not for a second stack.
  const rlim_t room =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + stack + stack / 4;
  // The hard limit is lowered as well, which an ordinary process cannot raise again, so this
  // function belongs in a child process.
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  auto marker = std::make_shared<int>(0);
  // The task takes the sole owning reference with it, so an expired watch proves that the closure
  // was destroyed and not just left unrun. Exit code 2 means it is still held, 1 that the spawn
  // succeeded or the task ran.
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
  // This style runs the test binary anew for the child instead of going on from a bare fork, so
  // threads of this process play no part in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The runtime is destroyed as the function returns, before _Exit, so a failure in its teardown
  // also spoils the expected code 0.
  EXPECT_EXIT(std::_Exit(spawn_without_room_for_a_second_thread()), ::testing::ExitedWithCode(0), "");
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
  // A refused task is not queued either, so there is nothing to drain.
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
  // Shared with the task by value, because the task runs after the waiting call has returned.
  auto counter = std::make_shared<int>(0);
  std::thread impatient([&] { late = platform::run_on_main_and_wait(main, 20ms, [counter] { ++*counter; }); });
  impatient.join();
  EXPECT_EQ(late, std::nullopt);
  // Giving up does not take the task out of the queue: after the 20 ms timeout it is still there
  // and runs once.
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(*counter, 1);

  main.stop();
  // Starts with a value so that the empty result must come from the refused call.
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
  // Copied before the loop is iterated for the first time, so a true here could only mean the task
  // ran inside the post.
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
    // FALSE keeps the iteration from blocking when nothing is ready, so the deadline is checked on
    // every round.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(from_worker.load());
  EXPECT_FALSE(worker_saw_main.load());

  main.mark_stopped();
  EXPECT_FALSE(platform::run_on_main(main, [] {}));
}

}  // namespace
}  // namespace velmo
