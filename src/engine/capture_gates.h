// The one gate that screen sharing, remote input and guidance pass: main window visible,
// computer enrolled and listed by the signed-in account, agent role, not paused, server
// connected, heartbeat at most 20,000 ms old, session "ACTIVE" with consent and start
// times, not stopped on this computer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "engine/remote_runtime_state.h"

namespace velmo::engine {

inline constexpr std::uint64_t heartbeat_fresh_ms = 20'000;

// The pure test over a copy of the runtime record (no side effects).
bool capture_allowed(const RuntimeRecord& record, std::uint64_t now_ms, std::string_view role,
                     const std::optional<std::string>& stopped_session_id, bool capture_paused);

// The capturable session's id, or the French text of the first condition that fails.
// Takes the account lock alone first, then the agent locks in their order (runtime,
// role, stopped session, pause).
std::expected<std::string, std::string> authorize_capture(const core::App& app);

// The session's capabilities hold an object with this `key` whose "implemented",
// "enabled" and "authorized" are each true. False on a poisoned lock or no list.
bool capability_authorized(const core::App& app, std::string_view key);

// The window "main" exists and reports itself visible.
bool main_window_visible(const core::App& app);

// The wall clock in ms read back from wall_clock_ms_text; the largest value when the
// clock reads before 1970, so that every time not yet reached fails.
std::uint64_t now_ms(const core::App& app);

}  // namespace velmo::engine
