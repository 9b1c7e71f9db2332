// The technician's guidance drawings: one frame is a complete set of items bound to one
// session, grant and monitor, valid for a few seconds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmo::guidance {

enum class GuideKind { Pointer, Halo, Arrow, Rectangle, VisualClick, Message, Step };

// The JSON names, in declaration order.
inline constexpr std::array<std::string_view, 7> guide_kind_names = {
    "POINTER", "HALO", "ARROW", "RECTANGLE", "VISUAL_CLICK", "MESSAGE", "STEP"};

inline std::string_view guide_kind_name(GuideKind kind) {
  return guide_kind_names[static_cast<std::size_t>(kind)];
}

struct GuideItem {
  std::string id;
  GuideKind kind = GuideKind::Pointer;
  double x = 0;  // fractions of the monitor, 0..1
  double y = 0;
  std::optional<double> end_x;
  std::optional<double> end_y;
  std::optional<std::string> text;
  std::optional<std::uint8_t> step;
  bool operator==(const GuideItem&) const = default;
};

struct GuideFrame {
  std::string session_id;
  std::string grant_id;    // the session's guidance grant, or "peer"
  std::string monitor_id;  // "display-" and 64 lower-case hexadecimal digits
  std::string mode;        // "GUIDE" or "PEER"
  bool consent_recorded = false;
  std::uint64_t sequence = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<GuideItem> items;
  bool operator==(const GuideFrame&) const = default;
};

// Identity of a frame: newer frames of one session and grant have larger sequences.
struct GuideFrameKey {
  std::string session_id;
  std::string grant_id;
  std::uint64_t sequence = 0;
  bool operator==(const GuideFrameKey&) const = default;
};

// A guide item from its object form or its array of eight members; the error is a reason
// for the framework's refusal (core/arguments.h).
std::expected<GuideItem, std::string> read_guide_item(const Json& value);
std::expected<std::vector<GuideItem>, std::string> read_guide_items(const Json& value);

}  // namespace velmo::guidance
