// The status-bar icon with its menu.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

struct TrayMenuEntry {
  bool separator = false;
  std::string id;    // delivered to the menu handler when the entry is chosen
  std::string text;
  bool enabled = true;
};

enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

// An RGBA image, row by row, 4 bytes a pixel.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;
  std::optional<TrayImage> image;
  // Both are called on the main thread.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayIcons {
 public:
  virtual ~TrayIcons() = default;
  // Builds the icon on the main thread. An error text when there is no status bar to show
  // it in or the system refused it; there is then no icon at all.
  virtual std::expected<void, std::string> build(TrayIconSpec spec) = 0;
  // Changes the tooltip of the icon `id`; false when no such icon exists. Any thread.
  virtual bool set_tooltip(std::string_view id, std::string_view tooltip) = 0;
};

}  // namespace velmo::platform
