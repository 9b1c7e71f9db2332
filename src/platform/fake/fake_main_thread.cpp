/*
 * Queues tasks from any thread and runs them, in posting order, on the thread that calls drain or
 * pump_until. The mutex guards the queue, the main thread's id and the stopped flag, and is never
 * held while a task runs.
 */
#include "platform/fake/fake_main_thread.h"

#include "common/panic.h"

namespace velmo::platform {

FakeMainThread::FakeMainThread() : main_id_(std::this_thread::get_id()) {}

bool FakeMainThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !task) return false;
    queue_.push_back(std::move(task));
  }
  // Wakes pump_until, which may be waiting for work.
  arrived_.notify_all();
  return true;
}

bool FakeMainThread::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_id_;
}

std::size_t FakeMainThread::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Set before the queue is checked, so draining an empty queue also makes the caller the main
      // thread.
      main_id_ = std::this_thread::get_id();
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, since a task may itself call post or is_main_thread, which take it.
    shielded(task);  // as the real loop does: a task that throws is reported, the next one runs
    ++ran;
  }
}

bool FakeMainThread::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Draining comes before both checks, so even a limit of 0 runs the queued tasks and tests
    // `done` once.
    drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short slices: `done` may turn true without anything being posted.
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

std::size_t FakeMainThread::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeMainThread::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // A task that drain has already taken out still runs to its end.
  queue_.clear();
}

}  // namespace velmo::platform
