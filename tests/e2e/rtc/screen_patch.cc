#include "e2e/rtc/screen_patch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>

#include "e2e/harness.h"

namespace velmo::e2e {

std::uint32_t time_code_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return static_cast<std::uint32_t>(ms);
}

ScreenPatch::ScreenPatch(const std::string& display_name, const std::string& title, PatchLayout layout)
    : layout_(layout) {
  display_ = open_display(display_name);
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = layout_.colour;
  window_ = XCreateWindow(display_, RootWindow(display_, screen), layout_.x, layout_.y,
                          static_cast<unsigned>(layout_.width), static_cast<unsigned>(layout_.height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  XStoreName(display_, window_, title.c_str());
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // Placed where asked, as a window manager would honour a program's own position.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = layout_.x;
  hints.y = layout_.y;
  hints.width = layout_.width;
  hints.height = layout_.height;
  XSetWMNormalHints(display_, window_, &hints);
  XMapRaised(display_, window_);
  XSync(display_, False);
  painter_ = std::thread([this] { paint_loop(); });
}

ScreenPatch::~ScreenPatch() {
  close();
  close_display(display_);
}

void ScreenPatch::close() {
  running_.store(false);
  if (painter_.joinable()) painter_.join();
  if (display_ != nullptr && window_ != 0) {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }
}

std::optional<std::pair<int, int>> ScreenPatch::pointer() {
  // A connection of its own: the painter's belongs to its thread.
  Display* display = open_display(DisplayString(display_));
  if (display == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  const bool read =
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y, &mask) == True;
  close_display(display);
  if (!read) return std::nullopt;
  return std::pair{x, y};
}

void ScreenPatch::paint_loop() {
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  std::uint32_t code = time_code_now();
  for (unsigned round = 0; running_.load(); ++round) {
    // Kept above the program's window, which raises itself when it asks for the user's
    // attention: the shared screen must show the patch.
    if (round % 50 == 0) XRaiseWindow(display_, window_);
    if (!frozen_.load()) code = time_code_now();
    const int top = TimeCode::cell;
    const int left = TimeCode::cell;
    // Start mark (white), the bits, end mark (black).
    for (int index = 0; index < TimeCode::bits + 2; ++index) {
      bool white = index == 0;
      if (index > 0 && index <= TimeCode::bits) white = ((code >> (TimeCode::bits - index)) & 1u) != 0;
      XSetForeground(display_, gc, white ? 0xffffff : 0x000000);
      XFillRectangle(display_, window_, gc, left + index * TimeCode::cell, top, TimeCode::cell, TimeCode::cell);
    }
    XFlush(display_);
    // The repaint cadence (a quarter of a 60 Hz frame), not an ordering of events.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  XFreeGC(display_, gc);
}

}  // namespace velmo::e2e
