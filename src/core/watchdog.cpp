#include "core/watchdog.h"

#include <future>
#include <string>
#include <thread>

#include "core/crash_log.h"
#include "core/diagnostics.h"
#include "core/handoffs.h"
#include "platform/process.h"

namespace velmo::core {
namespace {

// Journal writes hold the diagnostics lock across file work; the watchdog waits for one at
// most `limit` and goes on, leaving the write to finish on its own thread.
void record_within(const App& app, std::string_view event, std::string_view outcome, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([&app, event, outcome, done] {
      record_diagnostic(app, event, outcome);
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    record_diagnostic(app, event, outcome);
    return;
  }
  finished.wait_for(limit);
}

// Buttons a technician still holds are let go and control is switched off, unless the
// control lock is poisoned or stays taken past `limit`: the restart goes on either way.
void release_remote_control_before_restart(const App& app, std::chrono::milliseconds limit) {
  if (const auto* placed = app.find<const Handoffs>()) placed->release_remote_control(app, limit);
}

}  // namespace

std::string_view MainThreadPhase::read() {
  auto phase = phase_.try_lock_for(watchdog_lock_limit);
  if (!phase) return "UNKNOWN";
  return *phase;
}

void MainThreadPhase::set(std::string_view label) {
  if (auto phase = phase_.lock()) *phase = label;
}

void MainThreadPhase::clear() { set("IDLE"); }

MainThreadPhase& main_thread_phase() {
  static MainThreadPhase phase;
  return phase;
}

std::string_view web_view_phase() { return main_thread_phase().read(); }
void set_web_view_phase(std::string_view label) { main_thread_phase().set(label); }
void clear_web_view_phase() { main_thread_phase().clear(); }

MainLoopWatchdog::MainLoopWatchdog(const App& app, PostToMain post_to_main, MainThreadPhase& phase,
                                   LoopWaiting loop_waiting)
    : app_(app), post_to_main_(std::move(post_to_main)), phase_(phase), loop_waiting_(std::move(loop_waiting)) {}

MainLoopWatchdog::Next MainLoopWatchdog::step() {
  // The last beat ran and the loop waits for events: it is answering now, without a beat.
  // Once it ends it waits for nothing, and the next beat finds it gone.
  if (!beat_pending_->load() && loop_waiting_ && loop_waiting_()) {
    unanswered_ = 0;
    return Next::Continue;
  }
  if (!beat_pending_->exchange(true)) {
    unanswered_ = 0;
    const bool posted = post_to_main_([pending = beat_pending_] { pending->store(false); });
    return posted ? Next::Continue : Next::Stop;
  }
  // A beat posted just before the loop ended is never answered: knocking again tells an
  // ended loop, which takes no task, from a busy one, so the end of the program is not
  // taken for a stall and the program is not started again as it quits.
  if (!post_to_main_([] {})) return Next::Stop;
  ++unanswered_;
  if (unanswered_ == watchdog_stall_seconds) record("MAIN_LOOP_STALL");
  if (unanswered_ == watchdog_restart_seconds) {
    restart();
    return Next::Stop;
  }
  return Next::Continue;
}

void MainLoopWatchdog::record(std::string_view event) {
  record_within(app_, event, phase_.read(), watchdog_lock_limit);
}

void MainLoopWatchdog::restart() {
  record("MAIN_LOOP_RESTART");
  release_remote_control_before_restart(app_, watchdog_lock_limit);
  platform::Process& process = app_.get<platform::Process>();
  if (const auto executable = process.current_executable()) {
    // A failed start is not reported: this process ends either way.
    [[maybe_unused]] auto started =
        process.spawn_detached(*executable, {"--relaunch-after", std::to_string(process.current_pid())});
  }
  process.exit(0);
}

void main_loop_watchdog(const App& app, PostToMain post_to_main, LoopWaiting loop_waiting,
                        SleepWhileIdle sleep_while_idle) {
  MainLoopWatchdog watchdog(app, std::move(post_to_main), main_thread_phase(), std::move(loop_waiting));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (watchdog.step() == MainLoopWatchdog::Next::Stop) return;
    // A loop that has waited for events a whole second cannot hang before it takes one.
    if (sleep_while_idle) sleep_while_idle(std::chrono::seconds(1));
  }
}

bool start_main_loop_watchdog(const App& app, PostToMain post_to_main, LoopWaiting loop_waiting,
                              SleepWhileIdle sleep_while_idle) {
  try {
    std::thread([&app, post = std::move(post_to_main), waiting = std::move(loop_waiting),
                 idle = std::move(sleep_while_idle)]() mutable {
      set_current_thread_label("velmo-liveness");
      main_loop_watchdog(app, std::move(post), std::move(waiting), std::move(idle));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velmo::core
