// The rectangle the portal view covers inside the main window's content, logical pixels
// from its top-left corner, y downwards.
#pragma once

namespace velmo::web_view {

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Bounds&) const = default;
};

}  // namespace velmo::web_view
