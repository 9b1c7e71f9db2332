#include "platform/linux/glib_main_thread.h"

#include <glib.h>

#include <exception>
#include <memory>

#include "common/panic.h"

namespace velmo::platform {
namespace {

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames: it is reported as a panic and
  // the loop goes on with its next task.
  shielded(*task);
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A source with no file and no time of its own, never ready, so it never wakes the loop
// nor runs: GLib prepares every source just before the loop polls and checks them just
// after it returns, and at the highest priority this one is always prepared and checked.
// Between the two the loop is waiting for events.
struct WatchSource {
  GSource source;
  std::shared_ptr<std::atomic<bool>>* waiting;
};

gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  reinterpret_cast<WatchSource*>(source)->waiting->get()->store(true);
  return FALSE;
}

gboolean watch_check(GSource* source) {
  reinterpret_cast<WatchSource*>(source)->waiting->get()->store(false);
  return FALSE;
}

gboolean watch_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

void watch_finalize(GSource* source) { delete reinterpret_cast<WatchSource*>(source)->waiting; }

GSourceFuncs watch_funcs = {watch_prepare, watch_check, watch_dispatch, watch_finalize, nullptr, nullptr};

}  // namespace

GlibMainThread::GlibMainThread() : main_id_(std::this_thread::get_id()) {
  GSource* source = g_source_new(&watch_funcs, sizeof(WatchSource));
  reinterpret_cast<WatchSource*>(source)->waiting = new std::shared_ptr<std::atomic<bool>>(waiting_);
  g_source_set_priority(source, G_MININT);
  g_source_set_name(source, "velmo-loop-watch");
  g_source_attach(source, nullptr);
  watch_ = source;
}

GlibMainThread::~GlibMainThread() {
  g_source_destroy(watch_);
  g_source_unref(watch_);
}

bool GlibMainThread::post(std::function<void()> task) {
  if (stopped_.load() || !task) return false;
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  // An idle source on the default context always waits for the loop, unlike
  // g_main_context_invoke, which runs inline on a thread that can acquire the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, owned.release(), free_task);
  const guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  if (id == 0) return false;
  g_main_context_wakeup(nullptr);
  return true;
}

bool GlibMainThread::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool GlibMainThread::waiting_for_events() const { return waiting_->load(); }

void GlibMainThread::mark_stopped() { stopped_.store(true); }

}  // namespace velmo::platform
