// The main-loop watchdog: a thread that looks at the main loop once a second, records a
// stall after 10 unanswered seconds and, after 45, releases remote control, starts a fresh
// copy of the program ("--relaunch-after <pid>") and ends this one. A loop that is busy
// gets a beat to answer; a loop seen waiting for events gets none, since whatever comes
// runs at once there, and once it has waited a whole second the thread sleeps until it
// takes an event: an idle program is not woken once a second for nothing, and a loop that
// hangs in a task is beaten and counted from the same second as before.
//
// Written as a step function (one call per second) and a thin thread driver, so tests step
// it without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/guarded.h"
#include "core/app.h"

namespace velmo::core {

// The main-thread phase: "IDLE" at rest, a fixed label while long main-thread work runs.
// Labels must live as long as the program (string literals).
class MainThreadPhase {
 public:
  MainThreadPhase() : phase_("IDLE") {}
  // The current label; "UNKNOWN" when the lock is poisoned or held for too long.
  std::string_view read();
  void set(std::string_view label);
  void clear();
  Guarded<std::string_view>& lock_for_test() { return phase_; }

 private:
  Guarded<std::string_view> phase_;
};

// The process-wide phase and its three operations.
MainThreadPhase& main_thread_phase();
std::string_view web_view_phase();
void set_web_view_phase(std::string_view label);
void clear_web_view_phase();

// Posts `task` to the main loop; false once the loop no longer takes tasks.
using PostToMain = std::function<bool(std::function<void()>)>;
// Whether the main loop is blocked waiting for events now (false when it cannot be told).
using LoopWaiting = std::function<bool()>;
// Sleeps while the main loop goes on waiting for events, once it has waited `quiet` in one
// go; answers at once otherwise (platform::MainThread::sleep_while_idle).
using SleepWhileIdle = std::function<void(std::chrono::milliseconds quiet)>;

inline constexpr int watchdog_stall_seconds = 10;
inline constexpr int watchdog_restart_seconds = 45;
// Longest wait for a lock or a journal write inside a step: a lock held across slow disk
// work must not keep the watchdog from restarting.
inline constexpr std::chrono::milliseconds watchdog_lock_limit{2000};

class MainLoopWatchdog {
 public:
  MainLoopWatchdog(const App& app, PostToMain post_to_main, MainThreadPhase& phase = main_thread_phase(),
                   LoopWaiting loop_waiting = {});

  enum class Next { Continue, Stop };
  // One wake-up. Stop when a beat could not be posted, or after the restart (the real
  // process has ended by then).
  Next step();

  int unanswered_seconds() const { return unanswered_; }

 private:
  void restart();
  void record(std::string_view event);

  const App& app_;
  PostToMain post_to_main_;
  MainThreadPhase& phase_;
  LoopWaiting loop_waiting_;
  // Shared with the posted beats, which may outlive the watchdog.
  std::shared_ptr<std::atomic<bool>> beat_pending_ = std::make_shared<std::atomic<bool>>(false);
  int unanswered_ = 0;
};

// The body of the thread "velmo-liveness": a step every second until Stop, sleeping
// through the loop's long waits for events.
void main_loop_watchdog(const App& app, PostToMain post_to_main, LoopWaiting loop_waiting = {},
                        SleepWhileIdle sleep_while_idle = {});

// Starts the detached thread "velmo-liveness"; false when it could not be created.
bool start_main_loop_watchdog(const App& app, PostToMain post_to_main, LoopWaiting loop_waiting = {},
                              SleepWhileIdle sleep_while_idle = {});

}  // namespace velmo::core
