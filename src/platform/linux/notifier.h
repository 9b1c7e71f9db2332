// Desktop notifications through libnotify (the freedesktop notification service). Showing
// a notice is a call on the session bus that waits for the service's answer, so notices
// are handed to the notifier's own thread, shown there one after another in the order
// they came, and show() never waits for the desktop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/notifier.h"

namespace velmo::platform {

class LibnotifyNotifier final : public Notifier {
 public:
  // How one notice reaches the desktop, on the notifier's thread; by default libnotify.
  using Send = std::function<std::expected<void, std::string>(const std::string& title, const std::string& body)>;
  // Notices waiting beyond this many are refused: a stuck service cannot grow the queue.
  static constexpr std::size_t kQueueLimit = 32;

  explicit LibnotifyNotifier(std::string app_name, std::size_t queue_limit = kQueueLimit, Send send = {});
  // Notices still waiting are dropped; one being shown is left to finish on its own.
  ~LibnotifyNotifier() override;

  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// The body as the notification service reads it: valid UTF-8 with markup characters
// escaped, so text from the provider shows as written.
std::string notification_body_markup(std::string_view body);
// The title: valid UTF-8 (the service refuses anything else).
std::string notification_title_text(std::string_view title);

}  // namespace velmo::platform
