// A background loop of the runtime: one pass, then a pause, for ever; the first pass at
// once. A pass that takes longer simply delays the next one, so passes never overlap.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app.h"
#include "core/runtime.h"

namespace velmo::control {

using LoopPass = asio::awaitable<void> (*)(const core::App& app);

inline void start_periodic_loop(const core::App& app, LoopPass pass, std::chrono::milliseconds period) {
  auto loop = [](const core::App& app, LoopPass pass, std::chrono::milliseconds period) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      co_await pass(app);
      timer.expires_after(period);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  core::runtime_for(app).spawn(loop(app, pass, period));
}

}  // namespace velmo::control
