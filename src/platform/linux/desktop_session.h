// The desktop session on Linux: the display server from the session's environment
// (XDG_SESSION_TYPE as the login manager set it, else WAYLAND_DISPLAY and DISPLAY), the
// compositor from GDK.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_session.h"

namespace velmo::platform {

// The display server that these environment values name: XDG_SESSION_TYPE "wayland" or
// "x11" decides; any other value or none leaves it to WAYLAND_DISPLAY (a Wayland session,
// even when DISPLAY names its X11 compatibility server) and then DISPLAY.
DisplayServer display_server_from(std::optional<std::string_view> session_type,
                                  std::optional<std::string_view> wayland_display,
                                  std::optional<std::string_view> x11_display);

class LinuxDesktopSession final : public DesktopSession {
 public:
  // Reads the process environment once.
  LinuxDesktopSession();
  DisplayServer display_server() const override { return server_; }
  bool composited() const override;

 private:
  DisplayServer server_;
};

}  // namespace velmo::platform
