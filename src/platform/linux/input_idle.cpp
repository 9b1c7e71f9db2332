#include "platform/linux/input_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace velmo::platform {

X11InputIdle::X11InputIdle() {
  // Opened now, not at the first question: that comes at a consent, maybe beside a running
  // capture, and an Xlib display opened while a capture of this process holds the server
  // grabbed waits for ever (see X11WindowWatch).
  display_ = XOpenDisplay(nullptr);
  int event_base = 0;
  int error_base = 0;
  if (display_ != nullptr && !XScreenSaverQueryExtension(display_, &event_base, &error_base)) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
}

X11InputIdle::~X11InputIdle() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<double> X11InputIdle::seconds_since_input() {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  std::optional<double> seconds;
  if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info) != 0) seconds = info->idle / 1000.0;
  XFree(info);
  return seconds;
}

}  // namespace velmo::platform
