/*
 * Turns a guide frame received as JSON into a guidance::GuideFrame, and back. frame_values first
 * reduces the object or the list form to eight pointers in one fixed order;
 * read_protocol_guide_frame then reads each by position, so the rest of the code does not depend
 * on the form.
 */
#include "engine/guide_frame_codec.h"

#include <array>
#include <string_view>

#include "common/failure.h"
#include "core/arguments.h"

namespace velmo::engine {
namespace {

using core::read_boolean;
using core::read_text;
using core::read_u64;

// The order is part of the format: it gives the positions of the list form and the indexes v[0] to
// v[7] used by the reader.
constexpr std::array<std::string_view, 8> frame_members = {"sessionId",       "grantId",  "monitorId",   "mode",
                                                           "consentRecorded", "sequence", "expiresAtMs", "items"};

// The eight member values in order, from the object or the array form.
std::expected<std::array<const Json*, 8>, std::string> frame_values(const Json& value) {
  // The pointers lead into `value` and copy nothing, so they are valid only while it lives
  // unchanged.
  std::array<const Json*, 8> values{};
  if (value.is_array()) {
    if (value.size() != values.size()) return Failure(core::invalid_length(value.size(), "GuideFrame", 8));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &value[i];
    return values;
  }
  if (!value.is_object()) return Failure(core::invalid_type(value, "struct GuideFrame"));
  // Members are looked up by name, so their order in the object is free and extra ones are
  // ignored; the first missing one in table order is reported.
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = core::find_member(value, frame_members[i]);
    if (values[i] == nullptr) return Failure(core::missing_field(frame_members[i]));
  }
  return values;
}

}  // namespace

std::expected<guidance::GuideFrame, std::string> read_protocol_guide_frame(const Json& value) {
  auto values = frame_values(value);
  if (!values) return Failure(values.error());
  const auto& v = *values;
  guidance::GuideFrame frame;
  auto session_id = read_text(*v[0]);
  auto grant_id = read_text(*v[1]);
  auto monitor_id = read_text(*v[2]);
  auto mode = read_text(*v[3]);
  auto consent = read_boolean(*v[4]);
  auto sequence = read_u64(*v[5]);
  auto expires = read_u64(*v[6]);
  auto items = guidance::read_guide_items(*v[7]);
  // All eight values have been read by now; the list keeps member order, so with a bad "grantId"
  // and a bad "items" the error is that of "grantId". No frame is returned unless every value was
  // read.
  for (const auto* error : {session_id ? nullptr : &session_id.error(), grant_id ? nullptr : &grant_id.error(),
                            monitor_id ? nullptr : &monitor_id.error(), mode ? nullptr : &mode.error(),
                            consent ? nullptr : &consent.error(), sequence ? nullptr : &sequence.error(),
                            expires ? nullptr : &expires.error(), items ? nullptr : &items.error()}) {
    if (error != nullptr) return Failure(*error);
  }
  frame.session_id = std::move(*session_id);
  frame.grant_id = std::move(*grant_id);
  frame.monitor_id = std::move(*monitor_id);
  frame.mode = std::move(*mode);
  frame.consent_recorded = *consent;
  frame.sequence = *sequence;
  frame.expires_at_ms = *expires;
  frame.items = std::move(*items);
  return frame;
}

Json protocol_guide_frame_json(const guidance::GuideFrame& frame) { return guidance::guide_frame_json(frame); }

}  // namespace velmo::engine
