// The background loops of the runtime, all in one shape: a pass, then the pause the pass
// asks for, again until a pass ends the loop. Passes never overlap: a pass that takes
// longer only delays the next one. A pass that finds nothing to watch asks to sleep until
// woken: no timer wakes the process meanwhile, and wake() (from any thread, by whoever
// gives the loop something to watch) brings the next pass at once. A wake during a pass
// makes a pass that wanted to sleep look once more, at once; a wake during a timed pause
// changes nothing, so the loop keeps its period while it watches.
//
// The pass is a step of the loop's own (its state in the pass's captures), so a test can
// run the same step with a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app.h"

namespace velmo::core {

// What a pass answers: when the next pass runs.
class LoopNext {
 public:
  static LoopNext after(std::chrono::steady_clock::duration pause) { return LoopNext(Kind::After, pause); }
  static LoopNext when_woken() { return LoopNext(Kind::WhenWoken, {}); }
  static LoopNext end() { return LoopNext(Kind::End, {}); }

  bool timed() const { return kind_ == Kind::After; }
  bool sleeps() const { return kind_ == Kind::WhenWoken; }
  bool ends() const { return kind_ == Kind::End; }
  std::chrono::steady_clock::duration pause() const { return pause_; }

 private:
  enum class Kind { After, WhenWoken, End };
  LoopNext(Kind kind, std::chrono::steady_clock::duration pause) : kind_(kind), pause_(pause) {}
  Kind kind_;
  std::chrono::steady_clock::duration pause_;
};

using LoopPass = std::function<asio::awaitable<LoopNext>()>;

// A loop and the handle that wakes it. Made before the loop starts (a state may hold one
// from the start, so a wake never races the start); started once.
class PeriodicLoop {
 public:
  struct Shared;
  PeriodicLoop();

  // Starts `pass` on the runtime of `app`: the first pass after `first_pause` (at once by
  // default), then as each pass asks. An exception that leaves a pass is a panic reported
  // at `where`; the loop goes on after the last timed pause it asked for (one second when
  // it never asked for one).
  void start(const App& app, LoopPass pass,
             std::chrono::steady_clock::duration first_pause = std::chrono::steady_clock::duration::zero(),
             std::source_location where = std::source_location::current()) const;

  // Gives a sleeping loop its next pass at once. Any thread; harmless before the start,
  // after the loop ended or once its runtime stopped.
  void wake() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// A loop nobody wakes.
void start_loop(const App& app, LoopPass pass,
                std::chrono::steady_clock::duration first_pause = std::chrono::steady_clock::duration::zero(),
                std::source_location where = std::source_location::current());

// The common case: `pass`, then `period`, for ever; the first pass after `first_pause`.
LoopPass every(std::chrono::steady_clock::duration period, std::function<asio::awaitable<void>()> pass);

// A pause inside a task (a retry wait, a measuring tick): resumes on the task's executor
// after `duration`; a pause of zero still lets other work run first.
asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration);

// A step of a task that must not hold it for ever (showing a window inside a loop's pass):
// `task` runs as a task of its own on the caller's executor, and the caller resumes with
// its value, or with none once `limit` has passed first or when it ended by an exception.
// A late task goes on to its end; its value is dropped. No thread waits meanwhile.
template <class T>
asio::awaitable<std::optional<T>> await_within(std::chrono::steady_clock::duration limit, asio::awaitable<T> task);

// ---- templates -------------------------------------------------------------------------

namespace loop_detail {

// The first of the task and the timer completes the wait; the other finds it done.
template <class T, class Handler>
struct Race {
  Race(Handler owner, const asio::any_io_executor& on) : handler(std::move(owner)), timer(on) {}
  void complete(std::optional<T> value) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex);
      if (handler) taken.emplace(std::move(*handler));
      handler.reset();
    }
    if (!taken) return;
    auto executor = asio::get_associated_executor(*taken);
    asio::post(executor,
               [owner = std::move(*taken), value = std::move(value)]() mutable { std::move(owner)(std::move(value)); });
  }
  std::mutex mutex;
  std::optional<Handler> handler;
  asio::steady_timer timer;
};

// A function rather than a lambda: the coroutine owns its arguments (see the note on
// g++ 12 in core/runtime.h).
template <class T, class RaceT>
asio::awaitable<void> carry(asio::awaitable<T> task, std::shared_ptr<RaceT> race) {
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    value.reset();
  }
  race->complete(std::move(value));
  race->timer.cancel();
}

}  // namespace loop_detail

template <class T>
asio::awaitable<std::optional<T>> await_within(std::chrono::steady_clock::duration limit, asio::awaitable<T> task) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Named first: it owns a copy of the executor (see the note at the top of runtime.h).
  auto initiation = [limit, executor](auto handler, asio::awaitable<T> body) {
    using RaceT = loop_detail::Race<T, decltype(handler)>;
    auto race = std::make_shared<RaceT>(std::move(handler), executor);
    race->timer.expires_after(limit);
    race->timer.async_wait([race](const std::error_code&) { race->complete(std::nullopt); });
    asio::co_spawn(executor, loop_detail::carry<T, RaceT>(std::move(body), race), asio::detached);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      std::move(initiation), asio::use_awaitable, std::move(task));
}

}  // namespace velmo::core
