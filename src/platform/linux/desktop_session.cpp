/*
 * Picks the display server once, in the constructor, from three environment values, while the
 * compositor is asked for anew at each call. Unset and empty variables both become nullopt, which
 * compares unequal to any string, so they fall through to the next test.
 */
#include "platform/linux/desktop_session.h"

#include <cstdlib>

#include <gdk/gdk.h>

namespace velmo::platform {
namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // The view points into the process environment and copies nothing; the constructor compares it
  // at once and keeps only the result.
  return std::string_view(value);
}

}  // namespace

DisplayServer display_server_from(std::optional<std::string_view> session_type,
                                  std::optional<std::string_view> wayland_display,
                                  std::optional<std::string_view> x11_display) {
  if (session_type == "wayland") return DisplayServer::Wayland;
  if (session_type == "x11") return DisplayServer::X11;
  if (wayland_display && !wayland_display->empty()) return DisplayServer::Wayland;
  if (x11_display && !x11_display->empty()) return DisplayServer::X11;
  return DisplayServer::Unknown;
}

LinuxDesktopSession::LinuxDesktopSession()
    : server_(display_server_from(environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"),
                                  environment("DISPLAY"))) {}

bool LinuxDesktopSession::composited() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen != nullptr && gdk_screen_is_composited(screen) != FALSE;
}

}  // namespace velmo::platform
