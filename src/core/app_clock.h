// The time the program goes by: the clock placed in the App (tests place a fake one), or
// the system's when none was placed.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "core/app.h"

namespace velmo::core {

const Clock& app_clock(const App& app);

// Wall-clock milliseconds since the Unix epoch by that clock; 0 before the epoch.
std::uint64_t now_ms(const App& app);

}  // namespace velmo::core
