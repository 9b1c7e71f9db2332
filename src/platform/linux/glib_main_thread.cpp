#include "platform/linux/glib_main_thread.h"

#include <glib.h>

#include <algorithm>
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
  std::shared_ptr<GlibMainThread::LoopWatch>* watch;
};

GlibMainThread::LoopWatch& watch_of(GSource* source) { return **reinterpret_cast<WatchSource*>(source)->watch; }

gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  // The iteration's own time, read once by GLib for every source: no clock call here.
  watch_of(source).waiting_since.store(std::max<std::int64_t>(g_source_get_time(source), 1));
  return FALSE;
}

gboolean watch_check(GSource* source) {
  auto& watch = watch_of(source);
  watch.waiting_since.store(0);
  watch.wake_sleeper();
  return FALSE;
}

gboolean watch_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

void watch_finalize(GSource* source) { delete reinterpret_cast<WatchSource*>(source)->watch; }

GSourceFuncs watch_funcs = {watch_prepare, watch_check, watch_dispatch, watch_finalize, nullptr, nullptr};

}  // namespace

GlibMainThread::GlibMainThread() : main_id_(std::this_thread::get_id()) {
  GSource* source = g_source_new(&watch_funcs, sizeof(WatchSource));
  reinterpret_cast<WatchSource*>(source)->watch = new std::shared_ptr<LoopWatch>(watch_state_);
  g_source_set_priority(source, G_MININT);
  g_source_set_name(source, "velmo-loop-watch");
  g_source_attach(source, nullptr);
  watch_ = source;
}

GlibMainThread::~GlibMainThread() {
  watch_state_->waiting_since.store(0);
  watch_state_->wake_sleeper();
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

bool GlibMainThread::waiting_for_events() const { return watch_state_->waiting_since.load() != 0; }

// The loop stores that it no longer waits, then looks for a sleeper; the sleeper says it
// sleeps, then looks whether the wait it saw goes on. Sequentially consistent, one of the
// two sees the other's store: no wait ends without waking it.
void GlibMainThread::LoopWatch::wake_sleeper() {
  if (!sleeper.load()) return;
  sleeper.store(false);
  sleeper.notify_all();
}

void GlibMainThread::sleep_while_idle(std::chrono::milliseconds quiet) const {
  const std::shared_ptr<LoopWatch> watch = watch_state_;
  const std::int64_t since = watch->waiting_since.load();
  if (since == 0 || is_main_thread()) return;
  const auto waited = std::chrono::microseconds(g_get_monotonic_time() - since);
  if (waited < quiet) return;
  watch->sleeper.store(true);
  if (watch->waiting_since.load() != since) {
    watch->sleeper.store(false);
    return;
  }
  watch->sleeper.wait(true);
}

void GlibMainThread::mark_stopped() {
  stopped_.store(true);
  watch_state_->waiting_since.store(0);
  watch_state_->wake_sleeper();
}

}  // namespace velmo::platform
