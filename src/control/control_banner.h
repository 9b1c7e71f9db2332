// The banner that stays over the shared screen while the technician has control, the loop
// that keeps the banner and the control record in line with the capture gate, and the
// status, release and attention commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/control_state.h"
#include "core/command_table.h"
#include "platform/web_view.h"

namespace velmo::control {

inline constexpr std::string_view assist_banner_label = "assist-banner";
inline constexpr std::string_view assist_banner_page = "index.html?overlay=banner";
inline constexpr std::chrono::milliseconds control_banner_period{250};

// Where the banner goes on `monitor`: 680 × 76 points scaled to the monitor's physical
// pixels (never wider than the monitor), centred, 12 points below its top edge.
struct BannerGeometry {
  platform::PhysicalSize size;
  platform::PhysicalPosition position;
  bool operator==(const BannerGeometry& other) const {
    return size.width == other.size.width && size.height == other.size.height && position.x == other.position.x &&
           position.y == other.position.y;
  }
};
BannerGeometry banner_geometry(const SharedMonitor& monitor);

// The creation settings of the banner window (hidden until shown).
platform::WindowSettings banner_window_settings();

// Hides the banner when it exists; from any thread, a failure ignored.
void hide_control_banner(const core::App& app);

// Builds the banner when needed, places it over `monitor`, keeps it on top and shows it;
// the main-thread phase reads "BANNER" meanwhile. Nothing, or the failure's text.
asio::awaitable<std::optional<std::string>> show_control_banner(const core::App& app, SharedMonitor monitor);

// The re-check of control against the capture gate and the session's capabilities.
asio::awaitable<void> refresh_control_banner(const core::App& app);

// The background loop: a refresh, then a pause of control_banner_period, while a share is
// bound; asleep otherwise until a share binds. The first refresh at once. Started by the
// set-up hook.
void start_control_banner_task(const core::App& app);

asio::awaitable<core::CommandAnswer> remote_control_status(const core::CommandContext& context);
asio::awaitable<core::CommandAnswer> remote_control_release(const core::CommandContext& context);
asio::awaitable<core::CommandAnswer> remote_attention(const core::CommandContext& context);

}  // namespace velmo::control
