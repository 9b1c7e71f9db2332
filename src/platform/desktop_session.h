// The desktop the program runs in: which display server holds the user's session, and
// whether a compositor blends its windows. Remote input and the overlays over the shared
// screen need an X11 session (XTest reaches only X11 clients, the idle counter sees only
// X11 input, and only X11 lets a window be placed over a monitor), and the transparent
// overlays need a compositor (without one their transparent parts are drawn black).
#pragma once

namespace velmo::platform {

enum class DisplayServer {
  X11,
  Wayland,
  Unknown,  // neither is named: no graphical session, or one this program cannot tell
};

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // The display server of the session. Any thread; read once at start, it does not change.
  virtual DisplayServer display_server() const = 0;
  // Whether the screen is composited now (a compositor may start or stop at any time).
  // Main thread only.
  virtual bool composited() const = 0;
};

}  // namespace velmo::platform
