// The main thread for tests: posted tasks wait in a queue until the test runs them on the
// thread that plays the main thread (by default the one that made the fake).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/main_thread.h"

namespace velmo::platform {

class FakeMainThread final : public MainThread {
 public:
  FakeMainThread();

  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;

  // Runs the queued tasks (and those they post) on the calling thread, which becomes the
  // main thread; answers how many ran.
  std::size_t drain();
  // Runs tasks as they arrive until `done()` holds or `limit` has passed; false on timeout.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  std::size_t pending() const;

  // The loop is gone: later posts answer false; queued tasks are dropped.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_id_;
  bool stopped_ = false;
};

}  // namespace velmo::platform
