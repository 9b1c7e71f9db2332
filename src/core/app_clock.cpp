/*
 * Looks the clock up at each call, so a clock placed later counts from then on.
 */
#include "core/app_clock.h"

namespace velmo::core {

const Clock& app_clock(const App& app) {
  const Clock* clock = app.find<Clock>();
  return clock != nullptr ? *clock : SystemClock::instance();
}

std::uint64_t now_ms(const App& app) { return app_clock(app).now_ms(); }

}  // namespace velmo::core
