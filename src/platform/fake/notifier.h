// Notifications for tests: keeps what would have been shown.
#pragma once

#include <mutex>
#include <vector>

#include "platform/notifier.h"

namespace velmo::platform {

class FakeNotifier final : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };

  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;
  std::vector<Shown> shown() const;

  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace velmo::platform
