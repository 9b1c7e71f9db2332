/*
 * Turns system clock readings into unsigned milliseconds and supplies one process-wide clock
 * wherever a caller placed none.
 */
#include "common/clock.h"

namespace velmo {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // Cast to unsigned, a negative count would wrap round to an enormous time in the future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t SystemClock::now_ms() const { return epoch_ms(std::chrono::system_clock::now()); }

std::chrono::steady_clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

const Clock& clock_or_system(const Clock* placed) { return placed != nullptr ? *placed : SystemClock::instance(); }

}  // namespace velmo
