// The async runtime: an io_context run by a few named worker threads for tasks and
// coroutines, and a separate thread pool for blocking work (system probes, disk walks,
// HTTP exchanges, the loopback listener). Started on first use.
//
// An exception that escapes a task is a panic: it is written to the crash log with the
// place the task was spawned from, and the task ends; the runtime goes on.
#pragma once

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
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velmo::core {

class App;

// Reports the exception in flight (call inside a catch block) as a panic at `where`.
void report_current_exception(std::source_location where);

class Runtime {
 public:
  // Move-only, so a task may own what it carries (a command's one-time responder).
  using Task = std::move_only_function<void()>;

  struct Options {
    std::size_t workers = 0;           // 0: the processor count, kept within 2..4
    std::size_t blocking_threads = 4;  // threads of the blocking pool
    std::string worker_label = "velmo-runtime";
    std::string blocking_label = "velmo-blocking";
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads when they are not running. Idempotent, any thread.
  void start();
  // Ends the runtime: queued tasks are dropped without running, running ones are waited
  // for, the threads are joined. Idempotent; a later use starts afresh. Must not be called
  // from one of the runtime's own threads.
  void stop();
  bool running() const;

  // Runs `task` on a worker thread. False when it could not be queued.
  bool spawn(Task task, std::source_location where = std::source_location::current());
  // Runs a coroutine on the workers.
  bool spawn(asio::awaitable<void> task, std::source_location where = std::source_location::current());
  // Runs `task` on the blocking pool, fire and forget.
  bool spawn_blocking_detached(Task task,
                               std::source_location where = std::source_location::current());

  // Runs `fn` on the blocking pool; the future holds its result, or its exception (which
  // has also been reported as a panic), or a broken promise when the runtime stopped first.
  template <class F>
  std::future<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(
      F&& fn, std::source_location where = std::source_location::current());

  // From a coroutine on the workers: `co_await runtime.blocking(fn)` runs `fn` on the
  // blocking pool and resumes with its result; its exception is rethrown in the coroutine.
  template <class F>
  asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> blocking(F fn);

  // The executors (the runtime is started first).
  asio::io_context::executor_type executor();
  asio::thread_pool::executor_type blocking_executor();

  // True on one of the runtime's worker threads.
  bool on_worker_thread() const;

 private:
  struct Engine;
  std::shared_ptr<Engine> engine();  // started on demand; null while stopping
  std::shared_ptr<Engine> engine_for_spawn();  // null when the threads cannot be created

  Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
};

// The process-wide runtime, started on first use.
Runtime& runtime();
// The runtime placed in `app` (tests place their own), else the process-wide one.
Runtime& runtime_for(const App& app);

// ---- templates -------------------------------------------------------------------------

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
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> Runtime::blocking(F fn) {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  if constexpr (std::is_void_v<Result>) {
    co_await asio::co_spawn(
        blocking_executor(), [body = std::move(fn)]() mutable -> asio::awaitable<void> {
          body();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // Wrapped in optional so that results without a default constructor pass through.
    auto result = co_await asio::co_spawn(
        blocking_executor(),
        [body = std::move(fn)]() mutable -> asio::awaitable<std::optional<Result>> {
          co_return std::optional<Result>(body());
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace velmo::core
