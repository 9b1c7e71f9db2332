// Input injection: mouse, wheel and keyboard events posted as if they came from the
// hardware. The interface speaks the macOS terms the remote-control rules are written in
// (virtual key codes of the US layout, the four modifier masks, global display points);
// each implementation maps them to its own system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::platform {

enum class MouseEventType { LeftDown, LeftUp, RightDown, RightUp, Moved, OtherDown, OtherUp };

// The CoreGraphics button numbers.
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Center = 2 };

// A point in global display coordinates (points, not pixels: physical pixels divided by
// the monitor's scale factor).
struct DisplayPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

// The modifier masks of a key event.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// Every call may come from any thread; each is a short exchange with the window system.
// A post answers false when the event could not be made or posted (nothing was posted).
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Whether this program may post input at all (the system's accessibility trust).
  virtual bool trusted() = 0;
  // Where the pointer is now; none when the system cannot tell.
  virtual std::optional<DisplayPoint> pointer_location() = 0;
  virtual bool post_mouse(MouseEventType type, MouseButton button, DisplayPoint at) = 0;
  // A vertical scroll by `pixels`: positive scrolls up (the content moves down).
  virtual bool post_scroll(std::int32_t pixels) = 0;
  // One key going down or up with exactly `flags` held.
  virtual bool post_key(std::uint16_t virtual_key, bool down, std::uint64_t flags) = 0;
  // One character typed through the key of code 0 with no flags: `utf16` is its UTF-16
  // form (one or two units).
  virtual bool post_unicode(const std::u16string& utf16, bool down) = 0;
};

}  // namespace velmo::platform
