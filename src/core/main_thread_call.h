// Work handed to the main thread, where every window, web view, menu and status-bar call
// runs. One wait serves every module: the caller states its limit (how long it waits for
// the main loop to run the call), and a caller already on the main thread runs the call
// at once (waiting for itself would only deadlock). A late call still runs, its answer
// dropped, except a step that makes a window or a view, which is withdrawn.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/runtime.h"
#include "core/watchdog.h"
#include "platform/main_thread.h"

namespace velmo::core {

// Fire and forget: at once on the main thread, else posted to it (dropped when no
// main-thread service is placed or its loop is gone).
void post_to_main_thread(const App& app, std::function<void()> call);

// Fire and forget, never at once: queued for the main loop even from the main thread, for
// a call that must not run inside the caller's own main-thread handler (closing the view
// whose handler calls) or that measures the loop itself. False, and the call dropped, when
// no main-thread service is placed or its loop is gone.
bool queue_on_main_thread(const App& app, std::function<void()> call);

// From blocking work (a lane's thread) or the main thread: runs `call` there and waits at
// most `limit` for its answer; none when no main-thread service is placed, its loop is
// gone or the call did not finish in time.
template <class F>
std::optional<platform::MainResult<F>> call_on_main_thread(const App& app, std::chrono::milliseconds limit, F call) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) return std::nullopt;
  return platform::run_on_main_and_wait(*main, limit, std::move(call));
}

// From a coroutine on the runtime: the same, waited for on the blocking lane so no worker
// is pinned while the main loop is busy.
template <class F>
asio::awaitable<std::optional<platform::MainResult<F>>> await_main_thread(const App& app,
                                                                          std::chrono::milliseconds limit, F call) {
  auto main = app.find_shared<platform::MainThread>();
  if (main == nullptr) co_return std::nullopt;
  if (main->is_main_thread()) co_return platform::run_on_main_and_wait(*main, limit, std::move(call));
  // Named first: it owns the call (see the note on g++ 12 in core/runtime.h).
  auto job = [main, limit, call = std::move(call)]() mutable {
    return platform::run_on_main_and_wait(*main, limit, std::move(call));
  };
  co_return co_await runtime_for(app).blocking(std::move(job));
}

// From a coroutine: `make()` on the main thread, for a step that makes a window or a view.
// The main thread has `limit` to start it; a step not started by then is withdrawn and
// never runs (no window appears after its command has failed), and one already started is
// waited for to its end, so the answer tells what happened: none when withdrawn or when
// there is no main loop, else the step's value. A non-empty `phase` names the step in the
// main-thread phase text from now until the step ends or is withdrawn.
template <class Make>
asio::awaitable<std::optional<platform::MainResult<Make>>> make_on_main_thread(const core::App& app,
                                                                               std::chrono::milliseconds limit,
                                                                               std::string_view phase, Make make) {
  auto main = app.find_shared<platform::MainThread>();
  if (main == nullptr) co_return std::nullopt;
  const bool named = !phase.empty();
  // The phase ends with the step, on the main thread, whatever the step answers.
  auto step = [named, make = std::move(make)]() mutable {
    struct EndPhase {
      bool named;
      ~EndPhase() {
        if (named) clear_web_view_phase();
      }
    } end{named};
    return make();
  };
  if (named) set_web_view_phase(phase);
  if (main->is_main_thread()) co_return platform::run_on_main_and_wait(*main, limit, std::move(step));
  // Named first: it owns the step (see the note on g++ 12 in core/runtime.h).
  auto wait = [main, limit, step = std::move(step)]() mutable {
    return platform::run_on_main_and_wait(*main, limit, std::move(step), platform::LateCall::Withdrawn);
  };
  auto value = co_await runtime_for(app).blocking(std::move(wait));
  if (!value && named) clear_web_view_phase();  // withdrawn or no loop: the step never ran
  co_return value;
}

}  // namespace velmo::core
