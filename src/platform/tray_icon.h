// The status-bar icon with its menu.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rgba_image.h"

namespace velmo::platform {

struct TrayMenuEntry {
  bool separator = false;
  std::string id;  // delivered to the menu handler when the entry is chosen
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

using TrayImage = RgbaImage;

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;
  std::optional<TrayImage> image;
  // All three are called on the main thread.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // The status bar is followed for the whole run, and its first answer can come after
  // build() has answered (the icon is built without waiting for it): when there is
  // nowhere to show the icon, at first or later when the host goes away, the icon is gone
  // and this is told why; when a host comes back, the icon shows again and on_available
  // is called. Each is called only on a change.
  std::function<void(const std::string& reason)> on_unavailable;
  std::function<void()> on_available;
};

class TrayIcons {
 public:
  virtual ~TrayIcons() = default;
  // Builds the icon on the main thread, without waiting for the status bar. An error text
  // when it is already known that there is no status bar to show it in, or the system
  // refused it; there is then no icon at all. A later "no status bar" comes through
  // `on_unavailable`.
  virtual std::expected<void, std::string> build(TrayIconSpec spec) = 0;
  // Changes the tooltip of the icon `id`; false when no such icon exists. Any thread.
  virtual bool set_tooltip(std::string_view id, std::string_view tooltip) = 0;
};

}  // namespace velmo::platform
