// The main thread on GLib: tasks become idle sources of the default main context, which
// the GTK main loop runs.
#pragma once

#include <atomic>
#include <thread>

#include "platform/main_thread.h"

namespace velmo::platform {

class GlibMainThread final : public MainThread {
 public:
  // Binds to the calling thread, which must be the one that will run the GTK main loop.
  GlibMainThread();

  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;

  // Called when the main loop has ended: later posts answer false, and tasks still queued
  // are dropped without running when the context is destroyed.
  void mark_stopped();

 private:
  std::thread::id main_id_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velmo::platform
