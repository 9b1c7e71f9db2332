// Work handed to the main thread, where every window, web view, menu and status-bar call
// runs. One wait serves every module: the caller states its limit (how long it waits for
// the main loop to run the call), and a caller already on the main thread runs the call
// at once (waiting for itself would only deadlock). A late call still runs; its answer
// is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/runtime.h"
#include "platform/main_thread.h"

namespace velmo::core {

// Fire and forget: at once on the main thread, else posted to it (dropped when no
// main-thread service is placed or its loop is gone).
void post_to_main_thread(const App& app, std::function<void()> call);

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

}  // namespace velmo::core
