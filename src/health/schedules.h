// What the automatic backup and the automatic speed test have in common: the spacing of
// their runs and the live conditions (battery, assistance, session) that hold a run back.
// Each scheduler is a step function (one cycle, stepped by tests with a fake clock) and a
// thin driver that waits between cycles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "platform/system_probe.h"

namespace velmo::health {

inline constexpr std::uint64_t success_spacing_ms = 86'400'000;  // 24 h
inline constexpr std::uint64_t attempt_spacing_ms = 7'200'000;   // 2 h
inline constexpr std::uint8_t battery_floor_percent = 40;
inline constexpr std::chrono::seconds schedule_period{1'800};

// Now minus `stored`, never below 0; an absent time is as old as now.
std::uint64_t age_ms(std::uint64_t now, std::optional<std::uint64_t> stored);
// Both spacings have passed.
bool spacing_allows(std::uint64_t now, std::optional<std::uint64_t> last_success,
                    std::optional<std::uint64_t> last_attempt);
// No battery, a charge of 40 % or more, or mains power.
bool battery_allows(const std::optional<platform::BatteryReading>& battery);

// The battery of the computer, read off the runtime's workers.
asio::awaitable<std::optional<platform::BatteryReading>> read_battery(const core::App& app);
// No assistance in progress and a signed-in, connected, unexpired session.
bool assistance_and_session_allow(const core::App& app);

// The operation a cycle starts; true when it succeeded.
using ScheduledRun = std::function<asio::awaitable<bool>(const core::App&)>;

}  // namespace velmo::health
