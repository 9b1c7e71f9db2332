// Window calls of remote control and guidance, made from the runtime or the main thread:
// the main-thread service carries them, and a caller that is already on the main thread
// runs them at once (it never waits for itself).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/runtime.h"
#include "platform/main_thread.h"

namespace velmo::control {

// The longest a window call made from the runtime waits for the main loop.
inline constexpr std::chrono::milliseconds window_call_limit{5000};

// Fire and forget: at once on the main thread, else posted to it (dropped when no
// main-thread service is placed or its loop is gone).
void on_main_thread(const core::App& app, std::function<void()> call);

// From a coroutine on the runtime: runs `call` on the main thread, waiting on the blocking
// lane (never on a worker), and resumes with its answer; none when the main loop did not
// run it in time or no main-thread service is placed.
template <class F>
asio::awaitable<std::optional<platform::MainResult<F>>> await_main_thread(const core::App& app, F call) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) co_return std::nullopt;
  if (main->is_main_thread()) co_return platform::run_on_main_and_wait(*main, window_call_limit, call);
  auto job = [main, call = std::move(call)]() mutable {
    return platform::run_on_main_and_wait(*main, window_call_limit, call);
  };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

}  // namespace velmo::control
