// The async runtime. Work runs in one of three places, each for its own kind:
//  - the workers ("velmo-runtime"): an io_context run by a few threads. Async command
//    bodies and background loops are coroutines (asio::awaitable) here, and a coroutine
//    never blocks a worker: it awaits its blocking work on one of the two lanes below and
//    resumes on the workers afterwards.
//  - the blocking lane ("velmo-blocking"): short blocking calls (a system probe, one HTTP
//    exchange, the key store, a file write that may stall, a step of a disk walk),
//    awaited with `co_await runtime.blocking(fn)`. Its threads are made when every one is
//    busy, up to a bound, and end after a while idle: ten slow calls in flight do not make
//    the eleventh wait for them.
//  - the long-job lane ("velmo-long"): jobs of seconds to minutes (a backup, a speed test,
//    the sign-in wait, an update download), awaited with `co_await runtime.long_job(fn)`.
//    Each runs on a thread of its own, up to a bound (later ones wait for a free thread),
//    so a long job never holds a thread that short calls need.
// A call that must not wait for ever uses `co_await runtime.blocking_within(limit, fn)`:
// no value once `limit` has passed (the call goes on to its end, its result is dropped).
//
// An exception that escapes a task is a panic: it is written to the crash log with the
// place the task was spawned from, and the task ends; the runtime goes on. Inside a
// coroutine, an exception of awaited blocking work is rethrown at the co_await.
//
// With g++ 12, a lambda that owns values (a capture by copy, or an init-capture of a type
// with a destructor) written inside a co_await expression is destroyed twice. Name it
// first and move it in: `auto job = [text = std::move(text)] {...};
// co_await runtime.blocking(std::move(job));`. Lambdas that capture by reference only are
// safe inline.
//
// Beside the lanes, one wait for the main thread (core/main_thread_call.h, each caller
// stating its limit) and one shape for background loops (core/periodic_loop.h) serve
// every module.
//
// Thread-less mode (Options::thread_less, for tests): no thread is made; the caller runs
// whatever is ready, workers' and lanes' alike, with run_until_idle().
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/panic.h"

namespace velmo::core {

class App;

// The one panic report of the program (common/panic.h).
using velmo::report_current_exception;

class Runtime {
 public:
  // Move-only, so a task may own what it carries (a command's one-time responder).
  using Task = std::move_only_function<void()>;

  struct Options {
    std::size_t workers = 0;                          // 0: the processor count, kept within 2..4
    std::size_t blocking_threads = 16;                // most threads of the blocking lane at once
    std::size_t long_job_threads = 8;                 // most long jobs running at once
    std::chrono::milliseconds blocking_idle{30'000};  // an idle blocking thread ends after this
    std::string worker_label = "velmo-runtime";
    std::string blocking_label = "velmo-blocking";
    std::string long_job_label = "velmo-long";
    bool thread_less = false;  // nothing runs but inside run_until_idle()
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the workers when they are not running. Idempotent, any thread.
  void start();
  // Ends the runtime: queued tasks are dropped without running, running ones (blocking
  // and long jobs included) are waited for, the threads are joined. Idempotent; a later
  // use starts afresh. Must not be called from one of the runtime's own threads.
  void stop();
  bool running() const;
  // True when it was made thread-less: only run_until_idle() runs its work.
  bool thread_less() const { return options_.thread_less; }

  // Runs `task` on a worker thread. False when it could not be queued.
  bool spawn(Task task, std::source_location where = std::source_location::current());
  // Runs a coroutine on the workers.
  bool spawn(asio::awaitable<void> task, std::source_location where = std::source_location::current());
  // Runs `task` on the blocking lane, fire and forget.
  bool spawn_blocking_detached(Task task, std::source_location where = std::source_location::current());

  // Runs `fn` on the blocking lane; the future holds its result, or its exception (which
  // has also been reported as a panic), or a broken promise when the runtime stopped first.
  template <class F>
  std::future<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(
      F&& fn, std::source_location where = std::source_location::current());

  // From a coroutine on the workers: runs `fn` on the blocking lane and resumes with its
  // result; its exception is rethrown in the coroutine.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F fn);
  // The same on the long-job lane.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> long_job(F fn);
  // As blocking(), but resumes with no value once `limit` has passed first.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking_within(std::chrono::steady_clock::duration limit,
                                                                           F fn);

  // The workers' executor (the runtime is started first).
  asio::io_context::executor_type executor();

  // True on one of the runtime's worker threads (and inside run_until_idle() while it
  // runs the workers' part).
  bool on_worker_thread() const;

  // Thread-less mode: runs everything that is ready (and what that makes ready) on the
  // calling thread, until nothing is; answers how much ran. Timers that have not expired
  // are not waited for.
  std::size_t run_until_idle();

 private:
  enum class Lane { Blocking, Long };
  struct Engine;
  std::shared_ptr<Engine> engine();            // started on demand; null while stopping
  std::shared_ptr<Engine> engine_for_spawn();  // null when the threads cannot be created
  // False when the task could not be queued (it is then dropped).
  bool post_to_lane(Lane lane, Task task);

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> on_lane(Lane lane, F fn);

  Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
  // While stop() tears an engine down, no new one starts: work ending with the old one
  // must not land on a fresh lane and answer to the old, destroyed executor.
  bool stopping_ = false;
};

// The process-wide runtime, started on first use.
Runtime& runtime();
// The runtime placed in `app` (tests place their own), else the process-wide one.
Runtime& runtime_for(const App& app);

// ---- templates -------------------------------------------------------------------------

namespace runtime_detail {

// What a lane hands back for a call of result R (void as an empty value).
template <class R>
using LaneValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R, class F>
std::optional<LaneValue<R>> call_catching(F& body, std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return std::monostate{};
    } else {
      return std::optional<R>(body());
    }
  } catch (...) {
    error = std::current_exception();
    return std::nullopt;
  }
}

// Resumes the awaiting coroutine on its own executor, never on the lane's thread.
template <class Handler, class Value>
void complete_on_owner(Handler handler, std::exception_ptr error, Value value) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
    std::move(handler)(error, std::move(value));
  });
}

}  // namespace runtime_detail

template <class F>
std::future<std::invoke_result_t<std::decay_t<F>&>> Runtime::spawn_blocking(F&& fn, std::source_location where) {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  spawn_blocking_detached(
      [promise, body = std::decay_t<F>(std::forward<F>(fn)), where]() mutable {
        try {
          if constexpr (std::is_void_v<Result>) {
            body();
            promise->set_value();
          } else {
            promise->set_value(body());
          }
        } catch (...) {
          report_current_exception(where);
          promise->set_exception(std::current_exception());
        }
      },
      where);
  return future;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::on_lane(Lane lane, F fn) {
  using Result = std::invoke_result_t<F&>;
  using Value = runtime_detail::LaneValue<Result>;
  // A job the lane drops (the runtime stopped) takes the handler with it, which ends the
  // awaiting coroutine: its frame, and whatever it owns, is destroyed.
  std::optional<Value> value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          [this, lane](auto handler, F body) {
            post_to_lane(lane, [handler = std::move(handler), body = std::move(body)]() mutable {
              std::exception_ptr error;
              auto result = runtime_detail::call_catching<Result>(body, error);
              runtime_detail::complete_on_owner(std::move(handler), error, std::move(result));
            });
          },
          asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::blocking(F fn) {
  return on_lane(Lane::Blocking, std::move(fn));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::long_job(F fn) {
  return on_lane(Lane::Long, std::move(fn));
}

template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> Runtime::blocking_within(
    std::chrono::steady_clock::duration limit, F fn) {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<Result>, "a bounded call answers a value");
  auto executor = co_await asio::this_coro::executor;
  // Named first: it owns a copy of the executor (see the note at the top).
  auto initiation = [this, limit, executor](auto handler, F body) {
    using Handler = decltype(handler);
    // The first of the call and the timer completes the wait; the other finds it done.
    struct Race {
      Race(Handler owner, const asio::any_io_executor& on) : handler(std::move(owner)), timer(on) {}
      void complete(std::exception_ptr error, std::optional<Result> value) {
        std::optional<Handler> taken;
        {
          std::lock_guard lock(mutex);
          if (handler) taken.emplace(std::move(*handler));
          handler.reset();
        }
        if (taken) runtime_detail::complete_on_owner(std::move(*taken), error, std::move(value));
      }
      std::mutex mutex;
      std::optional<Handler> handler;
      asio::steady_timer timer;
    };
    auto race = std::make_shared<Race>(std::move(handler), executor);
    race->timer.expires_after(limit);
    race->timer.async_wait([race](const std::error_code&) { race->complete(nullptr, std::nullopt); });
    post_to_lane(Lane::Blocking, [race, body = std::move(body)]() mutable {
      std::exception_ptr error;
      auto result = runtime_detail::call_catching<Result>(body, error);
      race->complete(error, std::move(result));
      asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<Result>)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
}

}  // namespace velmo::core
