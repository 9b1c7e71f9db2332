// The command table and the dispatcher's routing: exact names, the sync/async split and
// the threads bodies run on, parallel async calls, and the one answer every call gets.
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_table.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "modules.h"
#include "core/dispatcher_fixture.h"

namespace velmo::dispatcher_test {
namespace {

using core::CommandKind;

// The commands and their kinds, as the page and the capabilities know them.
const std::map<std::string, CommandKind>& expected_kinds() {
  // Built once, on first use, and kept for the whole run, so the returned reference stays valid.
  // The list is written out by hand instead of being derived from the table: a command added,
  // renamed or moved between Sync and Async must be changed here too, along with the counts 51, 24
  // and 27 in the tests below.
  static const std::map<std::string, CommandKind> kinds = {
      {"dudadu_build_info", CommandKind::Sync},
      {"get_device_identity", CommandKind::Sync},
      {"dudadu_open_portal", CommandKind::Sync},
      {"dudadu_quit", CommandKind::Sync},
      {"dudadu_backup_cancel", CommandKind::Sync},
      {"dudadu_pilot_action", CommandKind::Async},
      {"dudadu_diagnostics", CommandKind::Sync},
      {"dudadu_computer_info", CommandKind::Sync},
      {"dudadu_update_snapshot", CommandKind::Sync},
      {"dudadu_update_check", CommandKind::Async},
      {"dudadu_update_install", CommandKind::Async},
      {"dudadu_auth_snapshot", CommandKind::Sync},
      {"dudadu_begin_login", CommandKind::Async},
      {"dudadu_refresh", CommandKind::Async},
      {"dudadu_logout", CommandKind::Async},
      {"dudadu_api", CommandKind::Async},
      {"dudadu_associate", CommandKind::Async},
      {"dudadu_switch_space", CommandKind::Async},
      {"dudadu_web_open", CommandKind::Async},
      {"dudadu_web_reconnect", CommandKind::Async},
      {"dudadu_web_bounds", CommandKind::Sync},
      {"dudadu_web_hide", CommandKind::Sync},
      {"dudadu_web_show", CommandKind::Sync},
      {"dudadu_web_action", CommandKind::Sync},
      {"get_enrollment_state", CommandKind::Sync},
      {"get_remote_runtime", CommandKind::Sync},
      {"enroll_device", CommandKind::Async},
      {"stop_local_session", CommandKind::Sync},
      {"set_capture_paused", CommandKind::Sync},
      {"set_development_role", CommandKind::Sync},
      {"guidance_snapshot", CommandKind::Sync},
      {"remote_guide", CommandKind::Async},
      {"remote_attention", CommandKind::Async},
      {"remote_control_status", CommandKind::Async},
      {"remote_control_release", CommandKind::Async},
      {"remote_control_consent", CommandKind::Async},
      {"remote_input", CommandKind::Async},
      {"remote_share_state", CommandKind::Async},
      {"probe_h264_encoder", CommandKind::Async},
      {"capture_test_frame", CommandKind::Async},
      {"dudadu_health_snapshot", CommandKind::Sync},
      {"dudadu_preferences", CommandKind::Sync},
      {"dudadu_set_preferences", CommandKind::Async},
      {"dudadu_test_notification", CommandKind::Sync},
      {"dudadu_notifications", CommandKind::Sync},
      {"dudadu_notification_open", CommandKind::Sync},
      {"dudadu_storage_inventory", CommandKind::Async},
      {"dudadu_speedtest", CommandKind::Async},
      {"dudadu_backup_state", CommandKind::Async},
      {"dudadu_backup_configure", CommandKind::Async},
      {"dudadu_backup_run", CommandKind::Async},
  };
  return kinds;
}

TEST(CommandTableTest, HoldsExactlyTheFiftyOneCommandsWithTheirKinds) {
  const auto table = velmo::command_table();
  ASSERT_EQ(table.size(), 51u);
  std::map<std::string, CommandKind> actual;
  int sync = 0;
  for (const auto& spec : table) {
    // emplace reports false for a name already seen, so a duplicate is named here; comparing the
    // maps alone would not show which entry was doubled.
    EXPECT_TRUE(actual.emplace(std::string(spec.name), spec.kind()).second) << "twice: " << spec.name;
    EXPECT_NE(spec.body, nullptr) << spec.name;
    // The bounds fit the present names exactly: dudadu_api has 10 characters, and
    // dudadu_storage_inventory has 24. A shorter or longer name needs them moved.
    EXPECT_GE(spec.name.size(), 10u) << spec.name;
    EXPECT_LE(spec.name.size(), 24u) << spec.name;
    if (spec.kind() == CommandKind::Sync) ++sync;
  }
  EXPECT_EQ(actual, expected_kinds());
  EXPECT_EQ(sync, 24);
  // The 27 async commands are what remains of 51 after the 24 sync ones.
  EXPECT_EQ(static_cast<int>(table.size()) - sync, 27);
}

// ---- Routing ---------------------------------------------------------------------------

// A probe body: where it ran and for which command.
struct ProbeRun {
  // Owns its text, because the record is read after the call that supplied the name has ended.
  std::string name;
  std::thread::id thread;
  bool on_worker = false;
};
// Guards runs, which async bodies extend from runtime threads while sync ones do so from the
// test's own thread.
std::mutex runs_mutex;
std::vector<ProbeRun> runs;
// Set by the DispatcherRoutingTest constructor and dereferenced by probe_body, so the probe bodies
// may only run under that fixture.
core::Runtime* probed_runtime = nullptr;

// Notes the thread it runs on and answers with the command's name, so a test can tell both where a
// call ran and that it reached the right entry.
core::CommandAnswer probe_body(const core::CommandContext& context) {
  std::lock_guard lock(runs_mutex);
  runs.push_back({std::string(context.name), std::this_thread::get_id(), probed_runtime->on_worker_thread()});
  return Json(std::string(context.name));
}

// Calls the same probe from inside a coroutine, so the recorded thread is the one that runs the
// coroutine, not the one that dispatched it.
asio::awaitable<core::CommandAnswer> async_probe_body(const core::CommandContext& context) {
  co_return probe_body(context);
}

// The real table's names and kinds with probe bodies.
std::vector<core::CommandSpec> probe_table() {
  // Works on a copy, leaving the program's table untouched. Each body is replaced by a probe of
  // the same kind, so the split between sync and async stays as in the real table.
  std::vector<core::CommandSpec> table(velmo::command_table().begin(), velmo::command_table().end());
  for (auto& spec : table) {
    spec.body = spec.kind() == CommandKind::Sync ? core::CommandBody(probe_body) : core::CommandBody(async_probe_body);
  }
  return table;
}

class DispatcherRoutingTest : public DispatcherFixture {
 protected:
  DispatcherRoutingTest() {
    // The base constructor has already built the runtime. The recorded runs are global and outlive
    // a test, so they are cleared here; otherwise the count of 51 would include earlier ones.
    probed_runtime = runtime.get();
    std::lock_guard lock(runs_mutex);
    runs.clear();
  }
};

TEST_F(DispatcherRoutingTest, NamesMatchExactlyOrTheCallIsLeftToTheFramework) {
  // Near misses of real names: other case, added blanks or newline, one character short or long, a
  // hyphen for the underscore, a bare prefix and the empty name. None may be trimmed or completed
  // into a match.
  const std::vector<std::string> unknown = {"Dudadu_quit",   "dudadu_quit ", " dudadu_quit", "dudadu_qui",
                                            "dudadu_",       "DUDADU_QUIT",  "dudadu_quitx", "",
                                            "dudadu_quit\n", "dudadu-quit",  "dudadu_api_",  "remote_"};
  for (const auto& name : unknown) {
    const Outcome outcome = call(name);
    EXPECT_FALSE(outcome.handled) << '"' << name << '"';
    EXPECT_EQ(outcome.answers, 0) << '"' << name << '"';
  }
  // Several of the names come close to dudadu_quit, so this shows that none of them reached the
  // quit hook.
  EXPECT_TRUE(quit_hook->exit_codes().empty());
}

TEST_F(DispatcherRoutingTest, EveryCommandOfTheTableIsHandledAndAnsweredOnce) {
  for (const auto& spec : velmo::command_table()) {
    // Runs the real bodies with an empty argument object, so many may well refuse. An error counts
    // as an answer here; only its arrival and its number are checked.
    const Outcome outcome = call(std::string(spec.name));
    EXPECT_TRUE(outcome.handled) << spec.name;
    EXPECT_TRUE(outcome.answer.has_value()) << spec.name;
    EXPECT_EQ(outcome.answers, 1) << spec.name;
  }
}

TEST_F(DispatcherRoutingTest, SyncBodiesRunOnTheCallingThreadAndAsyncOnesOnTheRuntime) {
  const auto table = probe_table();
  for (const auto& spec : table) {
    const Outcome outcome = call(table, std::string(spec.name));
    // Stops the test before the answer is read, since the next line dereferences it.
    ASSERT_TRUE(outcome.answer.has_value()) << spec.name;
    EXPECT_EQ(outcome.answer->value(), Json(std::string(spec.name)));
  }
  std::lock_guard lock(runs_mutex);
  // One run for each command; call waits for each answer, so all the bodies have recorded
  // themselves by now.
  ASSERT_EQ(runs.size(), 51u);
  int on_caller = 0;
  for (const ProbeRun& run : runs) {
    // The kind comes from the handwritten list, not from the table under test.
    const bool sync = expected_kinds().at(run.name) == CommandKind::Sync;
    if (sync) {
      EXPECT_EQ(run.thread, std::this_thread::get_id()) << run.name;
      EXPECT_FALSE(run.on_worker) << run.name;
      ++on_caller;
    } else {
      EXPECT_NE(run.thread, std::this_thread::get_id()) << run.name;
      EXPECT_TRUE(run.on_worker) << run.name;
    }
  }
  EXPECT_EQ(on_caller, 24);
}

TEST_F(DispatcherRoutingTest, AsyncCallReturnsBeforeItsBodyRuns) {
  // The body captures nothing, so it reaches the latch through a static pointer, which is set anew
  // on each run to the local latch.
  static std::latch* release = nullptr;
  std::latch gate(1);
  release = &gate;
  std::vector<core::CommandSpec> table = {
      {"slow_command_x", [](const core::CommandContext& context) -> asio::awaitable<core::CommandAnswer> {
         // The wait happens on a blocking thread, so the worker that runs the coroutine stays
         // free.
         co_await core::runtime_for(context.app).blocking([] { release->wait(); });
         co_return Json(nullptr);
       }}};
  std::promise<core::CommandAnswer> answered;
  auto future = answered.get_future();
  // If the dispatch waited for the body, the test would hang here, because the gate opens only
  // after this call has returned.
  const bool handled = core::dispatch_command(
      app, table, {"slow_command_x", Json::object(), "main", [&](core::CommandAnswer a) { answered.set_value(a); }});
  EXPECT_TRUE(handled);
  // Still unanswered after 50 ms, as the body cannot end while the gate is closed.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.count_down();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(future.get().has_value());
}

TEST_F(DispatcherRoutingTest, TwoAsyncCallsRunInParallel) {
  // Each body waits for the other to have started: serial execution would time out.
  static std::latch* both_started = nullptr;
  // Counts one arrival from each of the two bodies and reaches zero only when both are inside
  // their blocking work.
  std::latch started(2);
  both_started = &started;
  const auto body = [](const core::CommandContext& context) -> asio::awaitable<core::CommandAnswer> {
    co_return co_await core::runtime_for(context.app).blocking([]() -> core::CommandAnswer {
      both_started->count_down();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!both_started->try_wait()) {
        // Ends a body that stays by itself for 3 seconds. Run one after the other, the first call
        // would answer "alone" and fail the comparison below instead of hanging the test.
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("alone"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Json(true);
    });
  };
  std::vector<core::CommandSpec> table = {{"dudadu_api", body}};
  std::promise<core::CommandAnswer> first;
  std::promise<core::CommandAnswer> second;
  core::dispatch_command(app, table, {"dudadu_api", Json::object(), "main", [&](auto a) { first.set_value(a); }});
  core::dispatch_command(app, table, {"dudadu_api", Json::object(), "main", [&](auto a) { second.set_value(a); }});
  // Waiting for both answers also keeps the promises alive until the responders, which hold
  // references to them, have run.
  EXPECT_EQ(describe(first.get_future().get()), "<value> true");
  EXPECT_EQ(describe(second.get_future().get()), "<value> true");
}

// ---- Panics and dropped tasks ----------------------------------------------------------

core::CommandAnswer throwing_body(const core::CommandContext&) { throw std::runtime_error("body blew up"); }

// The throw happens once the coroutine runs, so this covers an exception raised on the runtime
// rather than in the dispatching call.
asio::awaitable<core::CommandAnswer> async_throwing_body(const core::CommandContext& context) {
  co_return throwing_body(context);
}

TEST_F(DispatcherRoutingTest, ABodyThatThrowsAnswersInternalErrorAndIsLogged) {
  // Both kinds must give the same outcome: the caller sees only the general text, while the
  // exception's own message goes to the crash log.
  for (const CommandKind kind : {CommandKind::Sync, CommandKind::Async}) {
    std::vector<core::CommandSpec> table = {{"dudadu_exploding", kind == CommandKind::Sync
                                                                     ? core::CommandBody(throwing_body)
                                                                     : core::CommandBody(async_throwing_body)}};
    const Outcome outcome = call(table, "dudadu_exploding");
    EXPECT_TRUE(outcome.handled);
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_EQ(describe(*outcome.answer), "Erreur interne.");
    EXPECT_EQ(outcome.answers, 1);
  }
  // Read after both rounds, so finding the text shows that at least one of the two throws was
  // logged, not that each was.
  const std::string log = crash_log();
  EXPECT_NE(log.find("panicked at"), std::string::npos) << log;
  EXPECT_NE(log.find("body blew up"), std::string::npos) << log;
  // The runtime goes on after a panic.
  EXPECT_EQ(describe(answer("dudadu_pilot_action", {{"action", "x"}})), "Le simulateur est absent de cette build.");
}

TEST_F(DispatcherRoutingTest, AnAsyncCallDroppedByAStoppingRuntimeIsStillAnswered) {
  core::Runtime::Options options;
  // With a single worker, one body that holds it is enough to keep every later call in the queue.
  options.workers = 1;
  options.blocking_threads = 1;
  auto single = std::make_shared<core::Runtime>(options);
  // Commands now go to this runtime; the fixture still keeps its own one and stops it in its
  // destructor.
  app.provide<core::Runtime>(single);

  static std::latch* hold = nullptr;
  static std::latch* holding = nullptr;
  std::latch release(1);
  std::latch started(1);
  hold = &release;
  holding = &started;
  // The blocker holds the one worker on purpose, so that the second call stays queued.
  std::vector<core::CommandSpec> table = {
      {"dudadu_blocker",
       [](const core::CommandContext&) -> asio::awaitable<core::CommandAnswer> {
         // Tells the test that the worker is taken, then blocks that worker directly instead of
         // going through blocking().
         holding->count_down();
         hold->wait();
         co_return Json("ran");
       }},
      {"dudadu_queued",
       [](const core::CommandContext&) -> asio::awaitable<core::CommandAnswer> { co_return Json("ran"); }},
  };
  std::promise<core::CommandAnswer> blocker;
  std::promise<core::CommandAnswer> queued;
  core::dispatch_command(app, table, {"dudadu_blocker", Json::object(), "main", [&](auto a) { blocker.set_value(a); }});
  // Without this wait the second call might run before the blocker had taken the worker, and
  // nothing would be left in the queue to drop.
  started.wait();
  core::dispatch_command(app, table, {"dudadu_queued", Json::object(), "main", [&](auto a) { queued.set_value(a); }});

  // Runs on a thread of its own, because the blocker is released only further down: a stop() that
  // waits for running bodies would never return if called here.
  std::thread stopper([&] { single->stop(); });
  // The stop has begun (and no queued handler starts any more) before the blocker ends.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (single->running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // Noted before the release but asserted only after the join. Leaving the test earlier would
  // destroy a joinable thread, which ends the program, and would leave the blocker waiting.
  const bool stop_began = !single->running();
  release.count_down();
  stopper.join();
  ASSERT_TRUE(stop_began);
  // The body that was already running finishes normally and delivers its own answer in spite of
  // the stop.
  EXPECT_EQ(describe(blocker.get_future().get()), "<value> \"ran\"");
  auto dropped = queued.get_future();
  // The queued body never ran, as its answer is the internal error and not "ran". The bounded wait
  // turns a lost answer into a failure instead of a hang.
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(describe(dropped.get()), "Erreur interne.");
}

}  // namespace
}  // namespace velmo::dispatcher_test
