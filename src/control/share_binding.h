// What the page shares and whether the user lets the technician take the mouse: the share
// binds the control record to the current ACTIVE session and, for a whole screen, to the
// one monitor it shows; the consent switches control on or off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/control_state.h"
#include "core/command_table.h"

namespace velmo::control {

struct MonitorCandidate {
  SharedMonitor monitor;
  bool holds_main_window = false;
};

// The monitor a share of `width` × `height` shows: the exact size, else the same aspect
// ratio within 0.02; of several, the first that holds the main window. None when no
// candidate, or none of several, fits.
std::optional<std::size_t> pick_shared_monitor(std::span<const MonitorCandidate> candidates, std::uint32_t width,
                                               std::uint32_t height);

asio::awaitable<core::CommandAnswer> remote_share_state(const core::CommandContext& context);
asio::awaitable<core::CommandAnswer> remote_control_consent(const core::CommandContext& context);

}  // namespace velmo::control
