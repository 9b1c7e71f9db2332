#include "core/periodic_loop.h"

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace velmo::core {

using Strand = asio::strand<asio::io_context::executor_type>;

// What the loop and its handles share. The timer lives in the loop's frame, which runs on
// the strand; a wake reaches it through the strand, and only while the loop sleeps.
struct PeriodicLoop::Shared {
  std::mutex mutex;
  bool woken = false;
  std::optional<Strand> strand;            // cleared when the loop's frame ends
  asio::steady_timer* sleeping = nullptr;  // set only while the loop sleeps until woken
};

namespace {

// Clears the shared record when the loop's frame ends (its pass ended the loop, or the
// runtime stopped and dropped it), so a later wake touches nothing of it. It is a parameter
// of the loop's coroutine, so it goes with the frame even when the frame never ran: a
// runtime that stops before the loop's first step destroys it unstarted, and the strand
// must go before the runtime's context does.
struct FrameEnd {
  std::shared_ptr<PeriodicLoop::Shared> shared;
  explicit FrameEnd(std::shared_ptr<PeriodicLoop::Shared> owner) : shared(std::move(owner)) {}
  FrameEnd(FrameEnd&& other) noexcept = default;
  FrameEnd(const FrameEnd&) = delete;
  FrameEnd& operator=(const FrameEnd&) = delete;
  FrameEnd& operator=(FrameEnd&&) = delete;
  ~FrameEnd() {
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    shared->sleeping = nullptr;
    shared->strand.reset();
  }
};

// The pause after a failed pass of a loop that never asked for a timed one.
constexpr std::chrono::steady_clock::duration pause_after_early_failure = std::chrono::seconds(1);

asio::awaitable<void> run_loop(FrameEnd frame_end, LoopPass pass, std::chrono::steady_clock::duration first_pause,
                               std::source_location where) {
  const std::shared_ptr<PeriodicLoop::Shared> shared = frame_end.shared;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::error_code cancelled;
  std::chrono::steady_clock::duration rhythm = pause_after_early_failure;
  if (first_pause > std::chrono::steady_clock::duration::zero()) {
    timer.expires_after(first_pause);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      shared->woken = false;
    }
    // A pass that fails is reported and counts as asking for the loop's last timed pause:
    // a failure never ends a loop, it only costs that pass.
    std::optional<LoopNext> asked;
    try {
      asked.emplace(co_await pass());
    } catch (...) {
      report_current_exception(where);
    }
    const LoopNext next = asked ? *asked : LoopNext::after(rhythm);
    if (next.ends()) co_return;
    if (next.timed()) {
      rhythm = next.pause();
      timer.expires_after(next.pause());
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      continue;
    }
    {
      std::lock_guard lock(shared->mutex);
      if (shared->woken) continue;  // something changed during the pass: look again
      shared->sleeping = &timer;
    }
    // Nothing runs on the strand between here and the wait: a wake's cancel comes after.
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    std::lock_guard lock(shared->mutex);
    shared->sleeping = nullptr;
  }
}

}  // namespace

void PeriodicLoop::wake() const {
  std::lock_guard lock(shared_->mutex);
  shared_->woken = true;
  if (shared_->sleeping == nullptr || !shared_->strand) return;
  asio::post(*shared_->strand, [weak = std::weak_ptr<Shared>(shared_)] {
    const auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard hold(shared->mutex);
    if (shared->sleeping != nullptr) shared->sleeping->cancel();
  });
}

PeriodicLoop::PeriodicLoop() : shared_(std::make_shared<Shared>()) {}

void PeriodicLoop::start(const App& app, LoopPass pass, std::chrono::steady_clock::duration first_pause,
                         std::source_location where) const {
  std::optional<Strand> made;
  try {
    made.emplace(asio::make_strand(runtime_for(app).executor()));
  } catch (const std::system_error&) {
    return;  // the runtime's threads cannot start: no loop, as no task
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->strand = *made;
  }
  asio::co_spawn(*made, run_loop(FrameEnd(shared_), std::move(pass), first_pause, where),
                 [where](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (...) {
                     report_current_exception(where);
                   }
                 });
}

void start_loop(const App& app, LoopPass pass, std::chrono::steady_clock::duration first_pause,
                std::source_location where) {
  PeriodicLoop().start(app, std::move(pass), first_pause, where);
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

LoopPass every(std::chrono::steady_clock::duration period, std::function<asio::awaitable<void>()> pass) {
  return [pass = std::move(pass), period]() -> asio::awaitable<LoopNext> {
    co_await pass();
    co_return LoopNext::after(period);
  };
}

}  // namespace velmo::core
