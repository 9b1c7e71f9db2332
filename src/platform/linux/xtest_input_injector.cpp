#include "platform/linux/xtest_input_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace velmo::platform {
namespace {

// The US layout's character keys by virtual key code; '_' marks codes that are not
// character keys.
constexpr std::string_view us_layout = "asdfhgzxcv_bqweryt123465=97-80]ou[ip_lj'k;\\,/nm";

constexpr std::array<std::pair<std::uint16_t, unsigned long>, 28> named_keys = {{
    {49, XK_space},   {36, XK_Return}, {48, XK_Tab},    {51, XK_BackSpace}, {53, XK_Escape}, {55, XK_Control_L},
    {114, XK_Insert}, {115, XK_Home},  {116, XK_Prior}, {117, XK_Delete},   {119, XK_End},   {121, XK_Next},
    {123, XK_Left},   {124, XK_Right}, {125, XK_Down},  {126, XK_Up},       {122, XK_F1},    {120, XK_F2},
    {99, XK_F3},      {118, XK_F4},    {96, XK_F5},     {97, XK_F6},        {98, XK_F7},     {100, XK_F8},
    {101, XK_F9},     {109, XK_F10},   {103, XK_F11},   {111, XK_F12},
}};

// Command is the shortcut key of macOS and Control that of Linux desktops; macOS's own
// Control then goes to Super so that the two stay apart.
constexpr std::array<std::pair<std::uint64_t, unsigned long>, 4> modifier_keys = {{
    {kFlagCommand, XK_Control_L},
    {kFlagControl, XK_Super_L},
    {kFlagAlternate, XK_Alt_L},
    {kFlagShift, XK_Shift_L},
}};

unsigned int x11_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return 1;
    case MouseButton::Center:
      return 2;
    case MouseButton::Right:
      return 3;
  }
  return 1;
}

// Pixels of one wheel notch: X11 scrolls in notches, not pixels.
constexpr std::int32_t pixels_per_notch = 50;

char32_t decode_utf16(const std::u16string& units) {
  if (units.size() == 2 && units[0] >= 0xD800 && units[0] < 0xDC00) {
    return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (static_cast<char32_t>(units[1]) - 0xDC00);
  }
  return units.empty() ? 0 : units[0];
}

}  // namespace

std::optional<unsigned long> x11_keysym_for_virtual_key(std::uint16_t virtual_key) {
  for (const auto& [code, keysym] : named_keys) {
    if (code == virtual_key) return keysym;
  }
  if (virtual_key < us_layout.size() && us_layout[virtual_key] != '_') {
    // Printable ASCII key symbols are the characters themselves.
    return static_cast<unsigned long>(us_layout[virtual_key]);
  }
  return std::nullopt;
}

XTestInputInjector::XTestInputInjector(double scale) : scale_(std::isfinite(scale) && scale > 0 ? scale : 1) {
  // Opened now, not at the first stroke: the first stroke comes during a share, and an Xlib
  // display opened while a capture of this process holds the server grabbed waits for ever
  // (see X11WindowWatch).
  std::lock_guard lock(mutex_);
  open_locked();
}

XTestInputInjector::~XTestInputInjector() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

_XDisplay* XTestInputInjector::display_locked() { return display_; }

void XTestInputInjector::open_locked() {
  display_ = XOpenDisplay(nullptr);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (display_ != nullptr && !XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
}

bool XTestInputInjector::trusted() {
  std::lock_guard lock(mutex_);
  return display_locked() != nullptr;
}

std::optional<DisplayPoint> XTestInputInjector::pointer_location() {
  std::lock_guard lock(mutex_);
  Display* display = display_locked();
  if (display == nullptr) return std::nullopt;
  Window root = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y,
                     &mask)) {
    return std::nullopt;
  }
  return DisplayPoint{root_x / scale_, root_y / scale_};
}

bool XTestInputInjector::post_mouse(MouseEventType type, MouseButton button, DisplayPoint at) {
  std::lock_guard lock(mutex_);
  Display* display = display_locked();
  if (display == nullptr || !std::isfinite(at.x) || !std::isfinite(at.y)) return false;
  const int x = static_cast<int>(std::lround(at.x * scale_));
  const int y = static_cast<int>(std::lround(at.y * scale_));
  bool ok = XTestFakeMotionEvent(display, -1, x, y, CurrentTime) != 0;
  switch (type) {
    case MouseEventType::Moved:
      break;
    case MouseEventType::LeftDown:
    case MouseEventType::RightDown:
    case MouseEventType::OtherDown:
      ok = ok && XTestFakeButtonEvent(display, x11_button(button), True, CurrentTime) != 0;
      break;
    case MouseEventType::LeftUp:
    case MouseEventType::RightUp:
    case MouseEventType::OtherUp:
      ok = ok && XTestFakeButtonEvent(display, x11_button(button), False, CurrentTime) != 0;
      break;
  }
  XFlush(display);
  return ok;
}

bool XTestInputInjector::post_scroll(std::int32_t pixels) {
  std::lock_guard lock(mutex_);
  Display* display = display_locked();
  if (display == nullptr) return false;
  // What does not make a whole notch is kept for the next event: a touchpad's small amounts
  // add up to notches instead of each becoming one.
  const std::int64_t total = scroll_remainder_ + static_cast<std::int64_t>(pixels);
  const std::int64_t notches = total / pixels_per_notch;
  scroll_remainder_ = total - notches * pixels_per_notch;
  const unsigned int button = notches > 0 ? 4 : 5;
  bool ok = true;
  for (std::int64_t i = 0; i < std::llabs(notches) && ok; ++i) {
    ok = XTestFakeButtonEvent(display, button, True, CurrentTime) != 0 &&
         XTestFakeButtonEvent(display, button, False, CurrentTime) != 0;
  }
  XFlush(display);
  return ok;
}

bool XTestInputInjector::press_modifiers_locked(std::uint64_t flags, bool down) {
  bool ok = true;
  for (const auto& [mask, keysym] : modifier_keys) {
    if ((flags & mask) == 0) continue;
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) return false;
    ok = ok && XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime) != 0;
  }
  return ok;
}

bool XTestInputInjector::post_key(std::uint16_t virtual_key, bool down, std::uint64_t flags) {
  std::lock_guard lock(mutex_);
  Display* display = display_locked();
  if (display == nullptr) return false;
  const auto keysym = x11_keysym_for_virtual_key(virtual_key);
  if (!keysym) return false;
  const KeyCode code = XKeysymToKeycode(display, *keysym);
  if (code == 0) return false;
  // The modifiers are held around the key: pressed before it goes down, let go after it
  // comes up.
  bool ok = true;
  if (down) ok = press_modifiers_locked(flags, true);
  ok = ok && XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
  if (!down) ok = press_modifiers_locked(flags, false) && ok;
  XFlush(display);
  return ok;
}

// How many key codes without a symbol the ring takes: each distinct character outside the
// keymap gets a key of its own until the ring comes round, so a client that reads strokes
// late still finds each key typing what it typed when it was pressed.
constexpr std::size_t spare_ring_size = 16;

bool XTestInputInjector::find_spare_keys_locked() {
  if (spares_looked_for_) return !spares_.empty();
  spares_looked_for_ = true;
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map == nullptr) return false;
  // The highest key codes that carry no symbol at all.
  for (int code = max_code; code >= min_code && spares_.size() < spare_ring_size; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
    if (empty) spares_.push_back(SpareKey{static_cast<unsigned char>(code), 0});
  }
  XFree(map);
  return !spares_.empty();
}

bool XTestInputInjector::is_spare_key(unsigned char code) const {
  return std::ranges::any_of(spares_, [code](const SpareKey& key) { return key.code == code; });
}

unsigned char XTestInputInjector::spare_key_for_locked(unsigned long keysym) {
  if (!find_spare_keys_locked()) return 0;
  for (const auto& key : spares_) {
    if (key.keysym == keysym) return key.code;
  }
  // The ring's oldest key takes the character. The server has handled the change before the
  // stroke (a round trip), so the stroke is read with it.
  SpareKey& key = spares_[next_spare_];
  next_spare_ = (next_spare_ + 1) % spares_.size();
  KeySym symbols[2] = {keysym, keysym};
  XChangeKeyboardMapping(display_, key.code, 2, symbols, 1);
  XSync(display_, False);
  key.keysym = keysym;
  return key.code;
}

std::optional<XTestInputInjector::PlacedKey> XTestInputInjector::key_for_keysym_locked(unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  if (code == 0) return std::nullopt;
  if (XkbKeycodeToKeysym(display_, code, 0, 0) == keysym) return PlacedKey{code, false};
  if (XkbKeycodeToKeysym(display_, code, 0, 1) == keysym) return PlacedKey{code, true};
  return std::nullopt;  // on a level this injector does not reach (AltGr and beyond)
}

bool XTestInputInjector::post_unicode(const std::u16string& utf16, bool down) {
  std::lock_guard lock(mutex_);
  Display* display = display_locked();
  if (display == nullptr) return false;
  const char32_t character = decode_utf16(utf16);
  if (character == 0) return false;
  const KeySym keysym = character < 0x100 ? static_cast<KeySym>(character) : 0x01000000 | character;

  // A character of the keymap goes through its own key, with Shift for its second level:
  // the receiving client reads it with the keymap it already has.
  if (const auto placed = key_for_keysym_locked(keysym); placed && !is_spare_key(placed->code)) {
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (placed->shifted && shift == 0) return false;
    bool ok = true;
    if (placed->shifted && down) ok = XTestFakeKeyEvent(display, shift, True, CurrentTime) != 0;
    ok = ok && XTestFakeKeyEvent(display, placed->code, down ? True : False, CurrentTime) != 0;
    if (placed->shifted && !down) ok = XTestFakeKeyEvent(display, shift, False, CurrentTime) != 0 && ok;
    XSync(display, False);
    return ok;
  }

  // Other characters go through the ring of spare keys. A key is remapped only when it goes
  // down for a character that no spare key types yet; its release, and a later stroke of
  // the same character, find it unchanged.
  const KeyCode code = spare_key_for_locked(keysym);
  if (code == 0) return false;
  const bool ok = XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
  XSync(display, False);
  return ok;
}

}  // namespace velmo::platform
