// The agent's heartbeat: one background task that, cycle after cycle, posts a signed
// heartbeat for the enrolled computer, raises the consent notice, starts a consented
// session on the server, records what it learned in RemoteRuntimeState, tears capture down
// whenever a cycle does not end with the same ACTIVE session, hands the guide frame to the
// overlay and refreshes the tooltip. A cycle is a step of the runtime (run_agent_cycle)
// that awaits its blocking work (exchanges, files, the key store) on the blocking lane and
// the overlay within a limit; the driver is the runtime's periodic loop, which waits the
// pause the step answers, so cycles never overlap and no runtime worker is held.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "engine/engine_texts.h"

namespace velmo::engine {

inline constexpr std::chrono::milliseconds pause_when_not_agent{1'000};
inline constexpr std::chrono::milliseconds pause_during_assistance{5'000};
inline constexpr std::chrono::milliseconds pause_when_idle{15'000};

inline constexpr std::size_t consent_key_max_bytes = 160;
inline constexpr std::uint64_t consent_cooldown_seconds = 86'400;

// The enrolment record is present and the signed-in account lists its device (a record
// that cannot be read counts as not linked). Blocking (a file read).
bool enrolled_device_linked(const core::App& app);

// "503 Service Unavailable": the status and its standard reason phrase, or
// "<unknown status code>" after the code when it has none.
std::string status_with_reason(std::uint16_t status);

// One cycle, from a coroutine on the App's runtime; answers the pause before the next. It
// awaits exchanges with the server (at most two, 6 s each), file reads and the key store
// on the blocking lane, and the overlay for at most 3 s.
asio::awaitable<std::chrono::milliseconds> run_agent_cycle(const core::App& app);

// Starts the loop on the App's runtime, for the life of the process (the set-up step): no
// delay before the first cycle; each pause counts from the end of a cycle.
void start_agent_runtime_task(const core::App& app);

}  // namespace velmo::engine
