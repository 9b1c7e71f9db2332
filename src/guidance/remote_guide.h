// The technician's drawings from the live link of the page: each batch becomes a PEER
// guide frame bound to the current session and the shared monitor, shown in the overlay.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/command_table.h"

namespace velmo::guidance {

inline constexpr std::string_view peer_grant_id = "peer";
inline constexpr std::uint64_t peer_frame_lifetime_ms = 4000;

asio::awaitable<core::CommandAnswer> remote_guide(const core::CommandContext& context);

}  // namespace velmo::guidance
