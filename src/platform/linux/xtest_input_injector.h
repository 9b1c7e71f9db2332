// Input injection on X11 through the XTest extension. macOS terms are mapped here: the
// virtual key codes of the US layout become key symbols, Command becomes Control (the
// shortcut key of Linux desktops) and Control becomes Super, and points become root-window
// pixels. Characters of the keymap are typed through their own key (with Shift for the
// second level); others through a ring of spare key codes remapped to them, each key keeping
// its character until the ring comes round to it again.
// The display connection is the object's own, opened when the object is made and used
// under a lock, so any thread may post.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.h"

struct _XDisplay;

namespace velmo::platform {

// The X key symbol of a macOS virtual key code; none for a code without one.
std::optional<unsigned long> x11_keysym_for_virtual_key(std::uint16_t virtual_key);

class XTestInputInjector final : public InputInjector {
 public:
  // `scale`: root-window pixels per display point (the desktop's integer scale factor).
  explicit XTestInputInjector(double scale = 1);
  ~XTestInputInjector() override;
  XTestInputInjector(const XTestInputInjector&) = delete;
  XTestInputInjector& operator=(const XTestInputInjector&) = delete;

  bool trusted() override;
  std::optional<DisplayPoint> pointer_location() override;
  bool post_mouse(MouseEventType type, MouseButton button, DisplayPoint at) override;
  bool post_scroll(std::int32_t pixels) override;
  bool post_key(std::uint16_t virtual_key, bool down, std::uint64_t flags) override;
  bool post_unicode(const std::u16string& utf16, bool down) override;

 private:
  // Opens the display; it stays null when there is none or it lacks XTest.
  void open_locked();
  // The open display, or null when there is none or it lacks XTest; the lock is held.
  _XDisplay* display_locked();
  bool press_modifiers_locked(std::uint64_t flags, bool down);
  // The spare key that types `keysym`, remapped to it when no spare key does yet; 0 when
  // the keymap has no key to spare.
  unsigned char spare_key_for_locked(unsigned long keysym);
  bool find_spare_keys_locked();
  bool is_spare_key(unsigned char code) const;
  struct PlacedKey {
    unsigned char code = 0;
    bool shifted = false;  // the character is the key's second level
  };
  // The key that types `keysym` on the first or second level of the keymap's first group.
  std::optional<PlacedKey> key_for_keysym_locked(unsigned long keysym);

  std::mutex mutex_;
  _XDisplay* display_ = nullptr;
  double scale_ = 1;
  struct SpareKey {
    unsigned char code = 0;
    unsigned long keysym = 0;  // what the key types now; 0: nothing yet
  };
  bool spares_looked_for_ = false;
  std::vector<SpareKey> spares_;       // key codes without a symbol of their own
  std::size_t next_spare_ = 0;         // the ring's next key to remap
  std::int64_t scroll_remainder_ = 0;  // pixels short of a whole notch, kept for the next scroll
};

}  // namespace velmo::platform
