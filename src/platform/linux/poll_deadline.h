// The timeout poll() takes to wake at a deadline, for loops that wait on descriptors until
// their time is up.
#pragma once

#include <algorithm>
#include <chrono>

namespace velmo::platform {

// Whole milliseconds until `deadline`, rounded up so that a wake never comes before it;
// zero once it has passed, and at most a minute (the caller's loop waits again).
inline int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace velmo::platform
