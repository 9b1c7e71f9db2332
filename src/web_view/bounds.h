// The rectangle the portal view covers inside the main window's content, logical pixels
// from its top-left corner, y downwards.
#pragma once

#include <expected>
#include <string>

#include "common/json.h"

namespace velmo::web_view {

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Bounds&) const = default;
};

// The record from a JSON value: an object with the four numbers x, y, width, height (other
// members ignored), or an array of the four in that order. The error is a reason for the
// framework's refusal (core/arguments.h).
std::expected<Bounds, std::string> read_bounds(const Json& value);

}  // namespace velmo::web_view
