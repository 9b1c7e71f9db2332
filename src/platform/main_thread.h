// The main thread: the one that runs the desktop event loop. Every window, web view, menu
// and status-bar call belongs there; other threads hand work to it through run_on_main.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmo::platform {

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues `task` to run on the main loop, later, never inline. Any thread. False once the
  // loop no longer takes tasks (it has ended or is ending); the task is then dropped.
  virtual bool post(std::function<void()> task) = 0;

  // True on the thread that runs (or will run) the main loop.
  virtual bool is_main_thread() const = 0;

  // True while the loop is blocked waiting for events, so a task posted now would run at
  // once; false while it runs a task, when it is not running, and when this cannot be
  // told. Any thread; the answer may be stale by the time it is read.
  virtual bool waiting_for_events() const { return false; }

  // Blocks the calling thread while the loop goes on waiting for events, once it has waited
  // at least `quiet` in one go; answers at once otherwise, and as soon as the loop takes an
  // event or ends. Answers at once on the main thread, and wherever waits cannot be told.
  virtual void sleep_while_idle(std::chrono::milliseconds quiet) const { (void)quiet; }
};

// Fire and forget: false once the loop is gone.
inline bool run_on_main(MainThread& main, std::function<void()> task) { return main.post(std::move(task)); }

// What run_on_main_and_wait answers for `fn`: its result, or true for a void `fn`.
template <class F>
using MainResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>;

// What a wait does with a call the main loop has not started when its limit passes.
enum class LateCall {
  // It still runs later, on its own copy of the callable; its result is dropped.
  RunsAnyway,
  // It is withdrawn and never runs. A call already started is waited for to its end, so
  // the answer tells whether it ran.
  Withdrawn,
};

// The one wait for the main thread: runs `fn` there and waits at most `limit` for it
// (`late` says what happens past the limit). Called on the main thread itself, `fn` runs at
// once (waiting for ourselves would only deadlock). nullopt when the loop is gone or the
// limit passed; `fn` must not throw.
template <class F>
std::optional<MainResult<F>> run_on_main_and_wait(MainThread& main, std::chrono::milliseconds limit, F&& fn,
                                                  LateCall late = LateCall::RunsAnyway) {
  using Value = MainResult<F>;
  auto call = [](auto& callable) -> Value {
    if constexpr (std::is_void_v<std::invoke_result_t<decltype(callable)>>) {
      callable();
      return true;
    } else {
      return callable();
    }
  };
  if (main.is_main_thread()) return call(fn);

  // Shared with the posted task, which may outlive this call after the limit.
  enum class Stage { Waiting, Running, Withdrawn, Done };
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    Stage stage = Stage::Waiting;
    std::optional<Value> value;
  };
  auto slot = std::make_shared<Slot>();
  auto task = [slot, call, owned = std::decay_t<F>(std::forward<F>(fn))]() mutable {
    {
      std::lock_guard held(slot->mutex);
      if (slot->stage == Stage::Withdrawn) return;
      slot->stage = Stage::Running;
    }
    Value value = call(owned);
    {
      std::lock_guard held(slot->mutex);
      slot->value.emplace(std::move(value));
      slot->stage = Stage::Done;
    }
    slot->done.notify_all();
  };
  if (!main.post(std::move(task))) return std::nullopt;
  std::unique_lock held(slot->mutex);
  const auto in_time = [&] {
    return late == LateCall::Withdrawn ? slot->stage != Stage::Waiting : slot->stage == Stage::Done;
  };
  if (!slot->done.wait_for(held, limit, in_time)) {
    if (late == LateCall::Withdrawn) slot->stage = Stage::Withdrawn;
    return std::nullopt;
  }
  slot->done.wait(held, [&] { return slot->stage == Stage::Done; });
  return std::move(slot->value);
}

}  // namespace velmo::platform
