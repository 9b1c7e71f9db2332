// Runs one step of the portal view on the main thread from a task, through the one
// main-thread wait (core/main_thread_call.h) with the portal's limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/main_thread_call.h"
#include "core/runtime.h"
#include "core/watchdog.h"
#include "platform/main_thread.h"
#include "platform/web_view.h"

namespace velmo::web_view {

// The longest a portal task waits for the main thread to carry out one view operation.
inline constexpr std::chrono::milliseconds main_thread_limit{2000};

template <class Step>
using StepResult = std::invoke_result_t<Step&, platform::WebViewHost&>;

// `step(host)` on the main thread (it returns a value); none when there is no host or main
// loop, or the main loop did not start it within main_thread_limit. A step not started in
// time is withdrawn and never runs; one that started is waited for to its end, so a failure
// answered to the page is never followed by the step it reported. A non-empty `phase`
// names the step in the main-thread phase text meanwhile.
template <class Step>
asio::awaitable<std::optional<StepResult<Step>>> on_main_thread(const core::App& app, Step step,
                                                                std::string_view phase = {}) {
  auto host = app.find_shared<platform::WebViewHost>();
  if (host == nullptr) co_return std::nullopt;
  auto call = [host = std::move(host), step = std::move(step)]() mutable { return step(*host); };
  co_return co_await core::make_on_main_thread(app, main_thread_limit, phase, std::move(call));
}

// The wait for a step that makes a window or a view (core/main_thread_call.h).
using core::make_on_main_thread;

}  // namespace velmo::web_view
