// Input injection for tests: records every event it is asked to post, in order, and fails
// on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.h"

namespace velmo::platform {

class FakeInputInjector final : public InputInjector {
 public:
  struct Posted {
    enum class Kind { Mouse, Scroll, Key, Unicode };
    Kind kind = Kind::Mouse;
    MouseEventType mouse = MouseEventType::Moved;
    MouseButton button = MouseButton::Left;
    DisplayPoint at;
    std::int32_t pixels = 0;
    std::uint16_t key = 0;
    bool down = false;
    std::uint64_t flags = 0;
    std::u16string text;
  };

  bool trusted() override { return is_trusted.load(); }
  std::optional<DisplayPoint> pointer_location() override;
  bool post_mouse(MouseEventType type, MouseButton button, DisplayPoint at) override;
  bool post_scroll(std::int32_t pixels) override;
  bool post_key(std::uint16_t virtual_key, bool down, std::uint64_t flags) override;
  bool post_unicode(const std::u16string& utf16, bool down) override;

  std::vector<Posted> posted() const;
  void clear();
  void set_pointer(std::optional<DisplayPoint> at);

  std::atomic<bool> is_trusted{true};
  // Posts fail once this many more have succeeded (negative: never).
  std::atomic<int> fail_after{-1};

 private:
  bool record(Posted event);

  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  std::optional<DisplayPoint> pointer_{DisplayPoint{}};
};

}  // namespace velmo::platform
