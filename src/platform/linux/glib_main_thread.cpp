#include "platform/linux/glib_main_thread.h"

#include <glib.h>

#include <exception>
#include <memory>

namespace velmo::platform {
namespace {

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames; the task owner reports its own.
  try {
    (*task)();
  } catch (...) {
    std::terminate();
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GlibMainThread::GlibMainThread() : main_id_(std::this_thread::get_id()) {}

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

void GlibMainThread::mark_stopped() { stopped_.store(true); }

}  // namespace velmo::platform
