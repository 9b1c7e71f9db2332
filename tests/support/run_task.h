// Runs a coroutine to its end from a test and answers its result, on the runtime the
// fixture placed in its App, within a stated limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/runtime.h"

namespace velmo::test_support {

// How long a test waits for one task: far more than any task of the suites takes on a
// loaded machine under the sanitizers, far less than ctest's own limit for the case.
inline constexpr std::chrono::milliseconds task_limit{20'000};

// The task had not ended when the limit passed; the test fails with this exception.
struct TaskTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace run_task_detail {

template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void finish(std::optional<Value> result, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      value = std::move(result);
      error = failure;
      done = true;
    }
    changed.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mutex);
    return done;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;
};

// A function rather than a lambda: the coroutine owns its arguments (see runtime.h on
// g++ 12 and lambdas inside co_await).
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<Outcome<T>> outcome) {
  std::optional<typename Outcome<T>::Value> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  outcome->finish(std::move(value), error);
}

}  // namespace run_task_detail

// Spawns `task` on `runtime` and answers its result, or rethrows its exception. A
// thread-less runtime is run by the calling thread: the runtime's ready work, then
// `between` (say, the fake main thread's queue; it answers how much it ran), turn after
// turn, with a short sleep when neither had anything to do (a timer or the provider has
// the next move). A runtime with threads of its own is waited for, and `between` is not
// used. Past `limit` this throws TaskTimedOut; the task keeps a state of its own, so a
// result that comes later lands nowhere the test still reads.
template <class T>
T run_task(core::Runtime& runtime, asio::awaitable<T> task, const std::function<std::size_t()>& between = {},
           std::chrono::milliseconds limit = task_limit) {
  auto outcome = std::make_shared<run_task_detail::Outcome<T>>();
  if (!runtime.spawn(run_task_detail::deliver(std::move(task), outcome))) {
    throw std::runtime_error("the runtime refused the task");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto timed_out = [limit] {
    return TaskTimedOut("the task had not ended after " + std::to_string(limit.count()) + " ms");
  };
  if (runtime.thread_less()) {
    for (;;) {
      std::size_t ran = runtime.run_until_idle();
      if (between) ran += between();
      if (outcome->ended()) break;
      if (std::chrono::steady_clock::now() >= deadline) throw timed_out();
      if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    std::unique_lock lock(outcome->mutex);
    if (!outcome->changed.wait_until(lock, deadline, [&] { return outcome->done; })) throw timed_out();
  }
  std::lock_guard lock(outcome->mutex);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace velmo::test_support
