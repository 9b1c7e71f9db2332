// Whether windows are still shown, asked of the X server over a connection of the watch's
// own, opened on first use.
//
// The connection is XCB's, not Xlib's. XOpenDisplay holds Xlib's process-wide lock while it
// waits for the server to take the new connection, and the server takes none while another
// client holds it grabbed. ximagesrc grabs the server around every frame it captures and
// takes that same lock inside the grab, so an Xlib display opened beside a running capture
// of this process waited for ever, and so did the capture, and GDK's main thread at its
// next error trap. An XCB connection waits for the grab's end without any lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace velmo::platform {

class X11WindowWatch {
 public:
  // `display_name`: the X display to ask; empty for $DISPLAY.
  explicit X11WindowWatch(std::string display_name = {});
  ~X11WindowWatch();
  X11WindowWatch(const X11WindowWatch&) = delete;
  X11WindowWatch& operator=(const X11WindowWatch&) = delete;

  // For each window, whether it still exists and is mapped, in one round trip for them all.
  // None when the server cannot be reached: nothing is known of the windows then, and the
  // next call connects again. One thread at a time.
  std::optional<std::vector<bool>> mapped(const std::vector<std::uint32_t>& windows);

 private:
  std::string display_name_;
  xcb_connection_t* connection_ = nullptr;
};

}  // namespace velmo::platform
