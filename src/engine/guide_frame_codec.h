// The JSON form of a guide frame as the agent protocol carries it (the `guidanceFrame` of a
// remote session) and as the runtime snapshot writes it back. Items are read by the
// guidance module's own item reader.
#pragma once

#include <expected>
#include <string>

#include "common/json.h"
#include "guidance/guide_frame.h"

namespace velmo::engine {

// A frame from its object form (unknown members skipped, all eight required) or its array
// of eight values. Only the structure is checked here; the limits are checked when the
// frame is about to be shown. The error is a short technical reason.
std::expected<guidance::GuideFrame, std::string> read_protocol_guide_frame(const Json& value);

// The frame's members in their order; an item's four optional members only when present.
Json protocol_guide_frame_json(const guidance::GuideFrame& frame);

}  // namespace velmo::engine
