/*
 * Stores each title and body under a lock instead of displaying them; a call made while fail is
 * set returns an error and stores nothing.
 */
#include "platform/fake/notifier.h"

#include "common/failure.h"

namespace velmo::platform {

std::expected<void, std::string> FakeNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard hold(mutex_);
  if (fail) return Failure("Notification non affichée.");
  shown_.push_back({std::string(title), std::string(body)});
  return {};
}

std::vector<FakeNotifier::Shown> FakeNotifier::shown() const {
  std::lock_guard hold(mutex_);
  return shown_;
}

}  // namespace velmo::platform
