// Input idle time for tests: whatever the test sets.
#pragma once

#include <atomic>

#include "platform/input_idle.h"

namespace velmo::platform {

class FakeInputIdle final : public InputIdle {
 public:
  std::optional<double> seconds_since_input() override {
    const double value = seconds.load();
    if (value < 0) return std::nullopt;
    return value;
  }

  std::atomic<double> seconds{0.0};  // negative: the system cannot tell
};

}  // namespace velmo::platform
