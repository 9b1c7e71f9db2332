// Desktop notifications through libnotify (the freedesktop notification service).
#pragma once

#include <string>

#include "platform/notifier.h"

namespace velmo::platform {

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name);
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

 private:
  std::string app_name_;
};

// The body as the notification service reads it: valid UTF-8 with markup characters
// escaped, so text from the provider shows as written.
std::string notification_body_markup(std::string_view body);
// The title: valid UTF-8 (the service refuses anything else).
std::string notification_title_text(std::string_view title);

}  // namespace velmo::platform
