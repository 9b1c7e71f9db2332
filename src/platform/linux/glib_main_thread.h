// The main thread on GLib: tasks become idle sources of the default main context, which
// the GTK main loop runs. A watching source of the same context tells when the loop waits
// for events.
#pragma once

#include <atomic>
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

  // Called when the main loop has ended: later posts answer false, and tasks still queued
  // are dropped without running when the context is destroyed.
  void mark_stopped();

 private:
  std::thread::id main_id_;
  std::atomic<bool> stopped_{false};
  // Shared with the watching source, which GLib may free after this object.
  std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
  GSource* watch_ = nullptr;
};

}  // namespace velmo::platform
