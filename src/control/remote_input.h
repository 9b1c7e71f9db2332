// The technician's mouse and keyboard: the chain of guards an event passes before it is
// played on this computer, and the playing itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/control_texts.h"
#include "control/control_state.h"
#include "control/input_event.h"
#include "core/command_table.h"

namespace velmo::control {

inline constexpr std::string_view control_off_word = "CONTROL_OFF";
inline constexpr std::string_view keyboard_off_word = "KEYBOARD_OFF";
inline constexpr std::string_view user_active_word = "USER_ACTIVE";
inline constexpr std::string_view rate_word = "RATE";

inline constexpr std::chrono::seconds user_pause{3};
inline constexpr std::uint32_t max_events_per_second = 400;
inline constexpr std::int64_t max_wheel_pixels = 1200;
inline constexpr std::size_t max_text_characters = 64;

// The macOS virtual key code of a key name of the page; none for a key this program does
// not type.
std::optional<std::uint16_t> virtual_key_code(std::string_view key);

// The point of fractions (x, y) of `monitor`, in global display points.
platform::DisplayPoint monitor_point(const SharedMonitor& monitor, double x, double y);

// The local-user detector, with `record` locked: true (and input paused, held buttons let
// go) when the system registered input surely after the program's own events were all
// taken (record.last_injected_ms, from ControlDevices::settle_posts) and after the input
// last put down to the user (record.last_local_input_ms). No time window decides it: a
// display server that takes the program's events late under load registers them before
// the settling returns.
bool note_local_activity(RemoteControl& record, std::chrono::steady_clock::time_point now);

// Posts one event on `monitor`; nothing, or the refusal ("BLOCKED" or a malformed value's
// text).
std::optional<std::string> inject_input_event(const InputEvent& event, const SharedMonitor& monitor,
                                              const ControlDevices& devices);

// The command: null once the event was played, else the guard's word or text.
asio::awaitable<core::CommandAnswer> remote_input(const core::CommandContext& context);

}  // namespace velmo::control
