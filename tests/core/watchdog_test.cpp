// The main-loop watchdog stepped second by second with a fake clock and a fake main loop.
#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "control/control_state.h"
#include "core/diagnostics.h"
#include "core/watchdog.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/process.h"
#include "platform/linux/glib_main_thread.h"
#include "core/shell_fixture.h"

namespace velmo::core {
namespace {

using namespace std::chrono_literals;

class WatchdogTest : public shell_test::ShellFixture {
 protected:
  // The main loop as the watchdog sees it: beats wait here until the test lets them run.
  std::deque<std::function<void()>> queued_beats;
  bool loop_gone = false;
  // Whether the loop is blocked waiting for events, as the main thread tells it.
  bool loop_waiting = false;

  MainLoopWatchdog make_watchdog(MainThreadPhase& phase) {
    return MainLoopWatchdog(
        app,
        [this](std::function<void()> beat) {
          if (loop_gone) return false;
          queued_beats.push_back(std::move(beat));
          return true;
        },
        phase, [this] { return loop_waiting; });
  }

  void run_main_loop() {
    while (!queued_beats.empty()) {
      queued_beats.front()();
      queued_beats.pop_front();
    }
  }

  // One second of the thread: the clock moves, then the watchdog wakes.
  MainLoopWatchdog::Next second(MainLoopWatchdog& watchdog) {
    clock->advance(1s);
    return watchdog.step();
  }
};

TEST_F(WatchdogTest, HealthyLoopPostsOneBeatASecondAndRecordsNothing) {
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(second(watchdog), MainLoopWatchdog::Next::Continue);
    EXPECT_EQ(queued_beats.size(), 1u);
    run_main_loop();
  }
  EXPECT_TRUE(journal_events().empty());
  EXPECT_TRUE(process->exits().empty());
}

TEST_F(WatchdogTest, ALoopWaitingForEventsGetsNoBeatAndAHangIsCountedFromTheSameSecond) {
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  // Idle: the loop waits for events every time the watchdog looks; nothing wakes it.
  loop_waiting = true;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(second(watchdog), MainLoopWatchdog::Next::Continue);
    EXPECT_TRUE(queued_beats.empty());
    EXPECT_EQ(watchdog.unanswered_seconds(), 0);
  }
  // Busy in a task at the next look: beaten, as a loop that cannot be seen waiting.
  loop_waiting = false;
  second(watchdog);
  EXPECT_EQ(queued_beats.size(), 1u);
  run_main_loop();
  // Then a task that never returns: the stall comes at its 10th unanswered second and the
  // restart at its 45th, as for a loop that was beaten every second.
  const std::uint64_t tenth_second_ms = clock->now_ms() + 11'000;
  second(watchdog);
  int seconds = 1;
  while (second(watchdog) == MainLoopWatchdog::Next::Continue && seconds < 100) ++seconds;
  EXPECT_EQ(seconds, 45);
  const auto records = journal();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "MAIN_LOOP_STALL");
  EXPECT_EQ(records[0].at_ms, tenth_second_ms);
  EXPECT_EQ(process->exits(), std::vector<int>{0});
}

TEST_F(WatchdogTest, APendingBeatIsCountedEvenWhenTheLoopLooksWaiting) {
  // A beat posted and not yet run is what the count follows: a look at the loop changes
  // nothing until it has run.
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  second(watchdog);
  ASSERT_EQ(queued_beats.size(), 1u);
  loop_waiting = true;
  for (int i = 0; i < 10; ++i) second(watchdog);
  EXPECT_EQ(watchdog.unanswered_seconds(), 10);
  EXPECT_EQ(journal_events(), std::vector<std::string>{"MAIN_LOOP_STALL"});
  run_main_loop();
  second(watchdog);
  EXPECT_EQ(watchdog.unanswered_seconds(), 0);
  EXPECT_EQ(queued_beats.size(), 0u) << "answered, and waiting: no new beat";
}

TEST_F(WatchdogTest, StallsOfNineAndTwelveSeconds) {
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  second(watchdog);  // the first beat goes out; the main loop now blocks
  for (int i = 0; i < 9; ++i) second(watchdog);
  EXPECT_TRUE(journal_events().empty()) << "9 unanswered seconds are not a stall";
  run_main_loop();
  second(watchdog);  // healthy again: a fresh beat, the count starts over
  EXPECT_EQ(watchdog.unanswered_seconds(), 0);

  // Now 12 seconds, with labelled work starting before the 10th and ending after it.
  const std::uint64_t tenth_second_ms = clock->now_ms() + 10'000;
  for (int i = 1; i <= 12; ++i) {
    if (i == 3) phase.set("WEB_VIEW_CREATE");
    if (i == 11) phase.set("BANNER");
    second(watchdog);
  }
  run_main_loop();
  for (int i = 0; i < 5; ++i) {
    second(watchdog);
    run_main_loop();
  }
  const auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "MAIN_LOOP_STALL");
  EXPECT_EQ(records[0].outcome, "WEB_VIEW_CREATE") << "the phase at the 10th second";
  EXPECT_EQ(records[0].at_ms, tenth_second_ms);
  EXPECT_FALSE(records[0].status.has_value());
  EXPECT_TRUE(process->spawns().empty());
}

TEST_F(WatchdogTest, FortyFiveSecondsRestartTheProgram) {
  {
    auto control = control::control_state(app).lock();
    control->control = true;
    control->pressed_left = true;
    control->pressed_right = true;
  }
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  second(watchdog);
  MainLoopWatchdog::Next next = MainLoopWatchdog::Next::Continue;
  int seconds = 0;
  while (next == MainLoopWatchdog::Next::Continue && seconds < 100) {
    next = second(watchdog);
    ++seconds;
  }
  EXPECT_EQ(seconds, 45);
  EXPECT_EQ(journal_events(), (std::vector<std::string>{"MAIN_LOOP_STALL", "MAIN_LOOP_RESTART"}));
  EXPECT_EQ(journal().back().outcome, "IDLE");
  const auto spawns = process->spawns();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].executable, *process->executable);
  EXPECT_EQ(spawns[0].arguments, (std::vector<std::string>{"--relaunch-after", "4242"}));
  EXPECT_EQ(process->exits(), std::vector<int>{0});
  auto control = control::control_state(app).lock();
  EXPECT_FALSE(control->control);
  EXPECT_FALSE(control->pressed_left || control->pressed_middle || control->pressed_right);
}

TEST_F(WatchdogTest, HeldOrPoisonedControlLockDoesNotStopTheRestart) {
  for (const bool poisoned : {false, true}) {
    MainThreadPhase phase;
    MainLoopWatchdog watchdog = make_watchdog(phase);
    if (poisoned) {
      control::control_state(app).poison_for_test();
      while (second(watchdog) == MainLoopWatchdog::Next::Continue) {
      }
      continue;
    }
    auto held = control::control_state(app).lock();
    while (second(watchdog) == MainLoopWatchdog::Next::Continue) {
    }
  }
  EXPECT_EQ(process->exits(), (std::vector<int>{0, 0}));
  EXPECT_EQ(process->spawns().size(), 2u);
}

TEST_F(WatchdogTest, RestartEndsTheProcessEvenWithoutExecutableOrWithAFailedStart) {
  for (const bool no_executable : {true, false}) {
    process->executable = no_executable ? std::nullopt : std::optional<std::filesystem::path>("/opt/x");
    process->fail_spawn = !no_executable;
    MainThreadPhase phase;
    MainLoopWatchdog watchdog = make_watchdog(phase);
    while (second(watchdog) == MainLoopWatchdog::Next::Continue) {
    }
  }
  EXPECT_TRUE(process->spawns().empty());
  EXPECT_EQ(process->exits(), (std::vector<int>{0, 0}));
}

TEST_F(WatchdogTest, PhaseReadsUnknownWhenItsLockIsPoisonedOrHeld) {
  MainThreadPhase phase;
  EXPECT_EQ(phase.read(), "IDLE");
  phase.set("BANNER");
  EXPECT_EQ(phase.read(), "BANNER");
  phase.clear();
  EXPECT_EQ(phase.read(), "IDLE");
  {
    auto held = phase.lock_for_test().lock();
    std::string_view seen;
    std::thread([&] { seen = phase.read(); }).join();
    EXPECT_EQ(seen, "UNKNOWN") << "a held lock does not stop the watchdog";
  }
  phase.lock_for_test().poison_for_test();
  EXPECT_EQ(phase.read(), "UNKNOWN");
  phase.set("BANNER");
  EXPECT_EQ(phase.read(), "UNKNOWN");
}

TEST_F(WatchdogTest, JournalLockHeldAcrossSlowWorkDoesNotStopTheRestart) {
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  {
    auto held = app.get<Diagnostics>().records.lock();
    second(watchdog);
    while (second(watchdog) == MainLoopWatchdog::Next::Continue) {
    }
    EXPECT_EQ(process->exits(), std::vector<int>{0});
  }
  // The two records were left waiting for the lock; they land once it is free.
  for (int i = 0; i < 100 && journal_events().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal_events().size(), 2u);
}

TEST_F(WatchdogTest, EndsQuietlyOnceTheLoopTakesNoTasks) {
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  loop_waiting = true;
  second(watchdog);
  // An ended loop waits for nothing: the next look posts a beat, which finds it gone.
  loop_waiting = false;
  loop_gone = true;
  EXPECT_EQ(second(watchdog), MainLoopWatchdog::Next::Stop);
  EXPECT_TRUE(journal_events().empty());
  EXPECT_TRUE(process->exits().empty());
}

TEST_F(WatchdogTest, ABeatLeftInALoopThatEndedIsNotAStall) {
  // The beat goes out as the loop takes its last task: it is never answered, and the loop
  // takes nothing more. The next look finds it gone instead of counting towards a restart.
  MainThreadPhase phase;
  MainLoopWatchdog watchdog = make_watchdog(phase);
  ASSERT_EQ(second(watchdog), MainLoopWatchdog::Next::Continue);
  ASSERT_EQ(queued_beats.size(), 1u);
  loop_gone = true;
  EXPECT_EQ(second(watchdog), MainLoopWatchdog::Next::Stop);
  EXPECT_TRUE(journal_events().empty());
  EXPECT_TRUE(process->exits().empty());
}

// The thread itself on a real GLib loop: while the loop idles it looks once and sleeps
// until the loop takes an event, instead of waking every second; a loop busy in a task is
// beaten; and once the loop has ended the thread ends.
TEST_F(WatchdogTest, TheThreadSleepsThroughAnIdleLoopAndBeatsABusyOne) {
  platform::GlibMainThread main;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> looks{0};
  std::atomic<int> beats{0};
  std::thread watchdog([&] {
    main_loop_watchdog(
        app,
        [&](std::function<void()> beat) {
          beats += 1;
          return main.post(std::move(beat));
        },
        [&] {
          looks += 1;
          return main.waiting_for_events();
        },
        [&](std::chrono::milliseconds quiet) { main.sleep_while_idle(quiet); });
  });
  int idle_looks = 0;
  int idle_beats = 0;
  std::thread driver([&] {
    std::this_thread::sleep_for(5500ms);
    idle_looks = looks.load();
    idle_beats = beats.load();
    // A task that holds the loop until the watchdog has beaten it (a minute at most).
    platform::run_on_main(main, [&] {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (beats.load() == idle_beats && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
      }
    });
    // The loop ends after the beat, so no beat is left unanswered.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (beats.load() == idle_beats && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    platform::run_on_main(main, [loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  const int beaten = beats.load() - idle_beats;
  main.mark_stopped();
  driver.join();
  watchdog.join();
  g_main_loop_unref(loop);
  EXPECT_LE(idle_looks, 2) << "the thread woke every second while the loop idled";
  EXPECT_EQ(idle_beats, 0);
  EXPECT_GE(beaten, 1) << "the busy loop was not beaten";
  EXPECT_TRUE(journal_events().empty());
}

}  // namespace
}  // namespace velmo::core
