#include "guidance/guide_frame.h"

#include <array>
#include <string>
#include <string_view>

#include "core/arguments.h"

namespace velmo::guidance {
namespace {

using Reason = std::unexpected<std::string>;

std::expected<GuideKind, std::string> read_guide_kind(const Json& value) {
  const auto variant = [](std::string_view name) -> std::expected<GuideKind, std::string> {
    for (std::size_t i = 0; i < guide_kind_names.size(); ++i) {
      if (guide_kind_names[i] == name) return static_cast<GuideKind>(i);
    }
    return Reason(core::unknown_variant(name, guide_kind_names));
  };
  if (value.is_string()) return variant(value.get_ref<const std::string&>());
  // The externally tagged form of a unit variant: {"HALO": null}.
  if (value.is_object() && value.size() == 1) {
    const auto only = value.begin();
    auto kind = variant(only.key());
    if (!kind) return kind;
    if (!only.value().is_null()) return Reason(core::invalid_type(only.value(), "unit variant"));
    return kind;
  }
  return Reason(core::invalid_type(value, "variant identifier"));
}

}  // namespace

std::expected<GuideItem, std::string> read_guide_item(const Json& value) {
  static constexpr std::array<std::string_view, 8> names = {"id", "kind", "x", "y", "endX", "endY", "text", "step"};
  // Both forms end up as eight slots in member order; a missing slot is nullptr.
  std::array<const Json*, 8> slots{};
  if (value.is_array()) {
    if (value.size() != names.size()) return Reason(core::invalid_length(value.size(), "GuideItem", names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = core::find_member(value, names[i]);
  } else {
    return Reason(core::invalid_type(value, "struct GuideItem"));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (slots[i] == nullptr) return Reason(core::missing_field(names[i]));
  }

  GuideItem item;
  auto id = core::read_text(*slots[0]);
  if (!id) return Reason(id.error());
  item.id = std::move(*id);
  auto kind = read_guide_kind(*slots[1]);
  if (!kind) return Reason(kind.error());
  item.kind = *kind;
  auto x = core::read_f64(*slots[2]);
  if (!x) return Reason(x.error());
  item.x = *x;
  auto y = core::read_f64(*slots[3]);
  if (!y) return Reason(y.error());
  item.y = *y;
  auto end_x = core::read_optional_member<double>(slots[4], core::read_f64);
  if (!end_x) return Reason(end_x.error());
  item.end_x = *end_x;
  auto end_y = core::read_optional_member<double>(slots[5], core::read_f64);
  if (!end_y) return Reason(end_y.error());
  item.end_y = *end_y;
  auto text = core::read_optional_member<std::string>(slots[6], core::read_text);
  if (!text) return Reason(text.error());
  item.text = std::move(*text);
  auto step = core::read_optional_member<std::uint8_t>(slots[7], core::read_u8);
  if (!step) return Reason(step.error());
  item.step = *step;
  return item;
}

std::expected<std::vector<GuideItem>, std::string> read_guide_items(const Json& value) {
  return core::read_list<GuideItem>(value, read_guide_item);
}

}  // namespace velmo::guidance
