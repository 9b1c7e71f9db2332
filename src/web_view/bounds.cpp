/*
 * Reads a rectangle from JSON in array or object form, collecting the numbers in the order of
 * names and stopping at the first one that cannot be read.
 */
#include "web_view/bounds.h"

#include <array>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "core/arguments.h"

namespace velmo::web_view {

std::expected<Bounds, std::string> read_bounds(const Json& value) {
  // This order is both the array's and that of the Bounds fields filled at the end: [10, 20, 300,
  // 400] gives x 10, y 20, width 300, height 400.
  static constexpr std::array<std::string_view, 4> names = {"x", "y", "width", "height"};
  std::array<double, 4> numbers{};
  if (value.is_array()) {
    if (value.size() != names.size()) return Failure(core::invalid_length(value.size(), "Bounds", names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto number = core::read_f64(value[i]);
      if (!number) return Failure(number.error());
      numbers[i] = *number;
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto number = core::read_required_member<double>(value, names[i], core::read_f64);
      if (!number) return Failure(number.error());
      numbers[i] = *number;
    }
  } else {
    return Failure(core::invalid_type(value, "struct Bounds"));
  }
  return Bounds{numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace velmo::web_view
