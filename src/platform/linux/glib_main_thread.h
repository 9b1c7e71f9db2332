// The main thread on GLib: tasks become idle sources of the default main context, which
// the GTK main loop runs. A watching source of the same context tells when the loop waits
// for events, since when, and wakes a thread that sleeps until the loop takes one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/main_thread.h"

typedef struct _GSource GSource;

namespace velmo::platform {

class GlibMainThread final : public MainThread {
 public:
  // Binds to the calling thread, which must be the one that will run the GTK main loop.
  GlibMainThread();
  ~GlibMainThread() override;
  GlibMainThread(const GlibMainThread&) = delete;
  GlibMainThread& operator=(const GlibMainThread&) = delete;

  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  bool waiting_for_events() const override;
  void sleep_while_idle(std::chrono::milliseconds quiet) const override;

  // Called when the main loop has ended: later posts answer false, and tasks still queued
  // are dropped without running when the context is destroyed.
  void mark_stopped();

  // What the watching source tells: the loop's time (GLib's monotonic clock, us) when its
  // current wait for events began, 0 while it is not waiting; and whether a thread sleeps
  // until that wait ends. Shared with the source, which GLib may free after this object.
  struct LoopWatch {
    std::atomic<std::int64_t> waiting_since{0};
    std::atomic<bool> sleeper{false};
    void wake_sleeper();
  };

 private:
  std::thread::id main_id_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<LoopWatch> watch_state_ = std::make_shared<LoopWatch>();
  GSource* watch_ = nullptr;
};

}  // namespace velmo::platform
