// Runs one step of the portal view on the main thread from a task, through the one
// main-thread wait (core/main_thread_call.h) with the portal's limit; and the wait for a
// step that makes a window or a view, which runs once or never.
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
// loop, or it did not answer within main_thread_limit.
template <class Step>
asio::awaitable<std::optional<StepResult<Step>>> on_main_thread(const core::App& app, Step step) {
  auto host = app.find_shared<platform::WebViewHost>();
  if (host == nullptr) co_return std::nullopt;
  auto call = [host = std::move(host), step = std::move(step)]() mutable { return step(*host); };
  co_return co_await core::await_main_thread(app, main_thread_limit, std::move(call));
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
  using Value = platform::MainResult<Make>;
  auto main = app.find_shared<platform::MainThread>();
  if (main == nullptr) co_return std::nullopt;
  auto run = [](Make& callable) -> Value {
    if constexpr (std::is_void_v<std::invoke_result_t<Make&>>) {
      callable();
      return true;
    } else {
      return callable();
    }
  };
  if (!phase.empty()) core::set_web_view_phase(phase);
  if (main->is_main_thread()) {
    Value value = run(make);
    if (!phase.empty()) core::clear_web_view_phase();
    co_return value;
  }
  enum class Stage { Waiting, Running, Withdrawn, Done };
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    Stage stage = Stage::Waiting;
    std::optional<Value> value;
  };
  auto slot = std::make_shared<Slot>();
  const bool named = !phase.empty();
  auto task = [slot, run, named, make = std::move(make)]() mutable {
    {
      std::lock_guard held(slot->mutex);
      if (slot->stage == Stage::Withdrawn) return;
      slot->stage = Stage::Running;
    }
    Value value = run(make);
    if (named) core::clear_web_view_phase();
    {
      std::lock_guard held(slot->mutex);
      slot->value.emplace(std::move(value));
      slot->stage = Stage::Done;
    }
    slot->done.notify_all();
  };
  if (!main->post(std::move(task))) {
    if (named) core::clear_web_view_phase();
    co_return std::nullopt;
  }
  // Named first: it owns the slot (see the note on g++ 12 in core/runtime.h).
  auto wait = [slot, limit]() -> std::optional<Value> {
    std::unique_lock held(slot->mutex);
    if (!slot->done.wait_for(held, limit, [&] { return slot->stage != Stage::Waiting; })) {
      slot->stage = Stage::Withdrawn;
      return std::nullopt;
    }
    slot->done.wait(held, [&] { return slot->stage == Stage::Done; });
    return std::move(slot->value);
  };
  auto value = co_await core::runtime_for(app).blocking(std::move(wait));
  if (!value && named) core::clear_web_view_phase();
  co_return value;
}

}  // namespace velmo::web_view
