// Desktop notifications: one call shows one notice with a title and a plain-text body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmo::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Both texts are plain text; the implementation escapes whatever its backend would read
  // as markup. Callable from any thread, and never waits for the desktop: the notice is
  // queued and shown in order by the notifier itself. An error only when it cannot be
  // queued (too many waiting, or the notifier has stopped); the desktop's own refusal
  // comes later and is not reported back.
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

}  // namespace velmo::platform
