// Runs one step of the portal view on the main thread from a task: the wait happens on
// the runtime's blocking lane, so no worker is pinned while the main loop is busy.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/runtime.h"
#include "platform/main_thread.h"
#include "platform/web_view.h"

namespace velmo::web_view {

// The longest a portal task waits for the main thread to carry out one view operation.
inline constexpr std::chrono::milliseconds main_thread_limit{2000};

template <class Step>
using StepResult = std::invoke_result_t<Step&, platform::WebViewHost&>;

// `step(host)` on the main thread (it returns a value); none when there is no host or main
// loop, or it did not answer within main_thread_limit.
template <class Step>
asio::awaitable<std::optional<StepResult<Step>>> on_main_thread(const core::App& app, Step step) {
  auto host = app.find_shared<platform::WebViewHost>();
  auto main = app.find_shared<platform::MainThread>();
  if (host == nullptr || main == nullptr) co_return std::nullopt;
  auto job = [host = std::move(host), main = std::move(main), step = std::move(step)]() mutable {
    return platform::run_on_main_and_wait(*main, main_thread_limit,
                                          [host, step = std::move(step)]() mutable { return step(*host); });
  };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

}  // namespace velmo::web_view
