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
inline constexpr std::array<std::string_view, 7> guide_kind_names = {"POINTER",      "HALO",    "ARROW", "RECTANGLE",
                                                                     "VISUAL_CLICK", "MESSAGE", "STEP"};

inline std::string_view guide_kind_name(GuideKind kind) { return guide_kind_names[static_cast<std::size_t>(kind)]; }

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

inline constexpr std::uint64_t guide_frame_max_lifetime_ms = 5000;
inline constexpr std::size_t guide_max_items = 64;
inline constexpr std::size_t guide_text_max_chars = 500;
inline constexpr std::size_t guide_id_max_bytes = 128;

// A guide item from its object form or its array of eight members; the error is a reason
// for the framework's refusal (core/arguments.h).
std::expected<GuideItem, std::string> read_guide_item(const Json& value);
std::expected<std::vector<GuideItem>, std::string> read_guide_items(const Json& value);
// A frame from its object form or its array of eight members (inside the heartbeat's
// session record), or from JSON text.
std::expected<GuideFrame, std::string> read_guide_frame(const Json& value);
std::expected<GuideFrame, std::string> read_guide_frame_text(std::string_view text);

// The frame's JSON in member order, optional item members left out when absent.
Json guide_frame_json(const GuideFrame& frame);
// The same as compact text.
std::string write_guide_frame(const GuideFrame& frame);

// The structural check at `now_ms`: mode, consent, the ids' lengths, a fresh expiry at most
// five seconds ahead, and each item's limits. Reads no state.
bool guide_frame_valid(const GuideFrame& frame, std::uint64_t now_ms);

inline GuideFrameKey guide_frame_key(const GuideFrame& frame) {
  return {frame.session_id, frame.grant_id, frame.sequence};
}

}  // namespace velmo::guidance
