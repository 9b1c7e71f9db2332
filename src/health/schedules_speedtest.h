// The automatic speed test: every 30 minutes, a test when the latest automatic success is
// 24 h old and the latest attempt 2 h old, the battery allows it, no assistance is in
// progress and the user is signed in. Its times live in "dudadu-speedtest.json"; the last
// attempt is also kept in memory, so a file that cannot be written never makes it run at
// every cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "health/schedules.h"

namespace velmo::health {

inline constexpr std::chrono::seconds speedtest_first_wait{360};
inline constexpr std::string_view speedtest_state_file_name = "dudadu-speedtest.json";

struct AutoState {
  std::uint64_t last_success_ms = 0;
  std::uint64_t last_attempt_ms = 0;
  bool operator==(const AutoState&) const = default;
};

std::string auto_state_text(const AutoState& state);
// Both members required, each a non-negative integer; anything else is unreadable.
std::optional<AutoState> parse_auto_state(std::string_view text);
// Both times 0 when there is no file, no folder or the file is unreadable.
AutoState read_auto_state(const core::App& app);
void write_auto_state(const core::App& app, const AutoState& state);

// What the scheduler remembers between its cycles.
struct SpeedtestMemory {
  std::uint64_t last_attempt_ms = 0;
};

// One cycle; true when it started `run`.
asio::awaitable<bool> speedtest_cycle(const core::App& app, SpeedtestMemory& memory, const ScheduledRun& run);
// The scheduler on the App's runtime: the first wait, then a cycle every schedule_period.
void start_speedtest_scheduler(const core::App& app);

}  // namespace velmo::health
