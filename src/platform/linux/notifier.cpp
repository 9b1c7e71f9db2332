/*
 * Passes notices from callers to one worker thread through a bounded queue. show() only appends
 * under the lock and wakes the worker; serve() takes the oldest notice and calls send without the
 * lock. Queue is held by shared_ptr from both sides, so the worker can outlive the notifier. A
 * success from show() means queued, not displayed.
 */
#include "platform/linux/notifier.h"

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "common/failure.h"
#include "platform/platform_texts.h"

namespace velmo::platform {
namespace {

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

std::string valid_utf8(std::string_view text) {
  // The length is passed because a view need not end in a null byte. Invalid bytes are replaced,
  // not refused.
  GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid ? std::string(valid.get()) : std::string();
}

std::expected<void, std::string> show_with_libnotify(const std::string& app_name, const std::string& title,
                                                     const std::string& body) {
  // Initialised at the first notice and on the worker thread; a failure is tried again with the
  // next notice.
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return Failure(desktop_notifications_unavailable_text);
  }
  const std::string summary = notification_title_text(title);
  const std::string markup = notification_body_markup(body);
  NotifyNotification* notice = notify_notification_new(summary.c_str(), markup.c_str(), nullptr);
  if (notice == nullptr) return Failure(notification_not_created_text);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notice, &error);
  g_object_unref(notice);
  if (!shown) {
    std::string detail = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    return Failure(std::string(notification_not_shown_prefix) + detail);
  }
  return {};
}

}  // namespace

struct LibnotifyNotifier::Queue {
  struct Notice {
    std::string title;
    std::string body;
  };

  // limit and send are set before the thread starts and not changed after, so they are read
  // without the lock; mutex guards waiting, sending and stopping.
  std::size_t limit = 0;
  Send send;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Notice> waiting;
  bool sending = false;
  bool stopping = false;

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !waiting.empty(); });
      // Stopping is tested before the queue, so it wins even when notices are waiting.
      if (stopping) return;
      Notice notice = std::move(waiting.front());
      waiting.pop_front();
      // Set under the same lock that removed the notice, so the destructor cannot find the worker
      // idle while a send is about to begin.
      sending = true;
      lock.unlock();
      // The service's refusal has no one left to tell: the caller went on long ago.
      try {
        (void)send(notice.title, notice.body);
      } catch (...) {
      }
      lock.lock();
      sending = false;
    }
  }
};

std::string notification_title_text(std::string_view title) { return valid_utf8(title); }

std::string notification_body_markup(std::string_view body) {
  const std::string valid = valid_utf8(body);
  GText escaped(g_markup_escape_text(valid.c_str(), static_cast<gssize>(valid.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, std::size_t queue_limit, Send send)
    : queue_(std::make_shared<Queue>()) {
  queue_->limit = queue_limit;
  queue_->send = send ? std::move(send)
                      : Send([app_name = std::move(app_name)](const std::string& title, const std::string& body) {
                          return show_with_libnotify(app_name, title, body);
                        });
  thread_ = std::thread([queue = queue_] { queue->serve(); });
}

LibnotifyNotifier::~LibnotifyNotifier() {
  bool busy = false;
  {
    std::lock_guard hold(queue_->mutex);
    queue_->stopping = true;
    queue_->waiting.clear();
    busy = queue_->sending;
  }
  queue_->changed.notify_all();
  // A service that hangs must not hold up the end of the program: the thread keeps its
  // own reference to the queue and ends after its call.
  if (busy) {
    thread_.detach();
  } else {
    // Not sending means the worker is waiting or about to test stopping, so the join is short.
    thread_.join();
  }
}

std::expected<void, std::string> LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  {
    std::lock_guard hold(queue_->mutex);
    if (queue_->stopping) return Failure(notifications_stopped_text);
    // The notice being sent has left the queue and is not counted: with a limit of 32, up to 33
    // can be held at once.
    if (queue_->waiting.size() >= queue_->limit) {
      return Failure(too_many_notifications_text);
    }
    queue_->waiting.push_back({std::string(title), std::string(body)});
  }
  queue_->changed.notify_one();
  return {};
}

}  // namespace velmo::platform
