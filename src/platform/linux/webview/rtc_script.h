// The page side of the real-time media stand-in: the document-start script added to local
// views beside the bridge, and the channel it posts to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmo::platform::webview {

// Name of the engine's script message handler the media script posts to.
inline constexpr std::string_view kRtcHandlerName = "velmoRtc";

// The path prefix of received video under the private scheme: "/__rtc/video/<trackId>".
inline constexpr std::string_view kRtcVideoPath = "/__rtc/video/";

// The media script for the top frame of one view. A short prelude goes first: it gives the
// handler a postMessage that wraps each call with `token`, which the native side checks,
// so that a frame inside the page (which gets no script) cannot call.
std::string rtc_script(std::string_view token);

// The script that hands `event` to the page's media script.
std::string rtc_event_script(const Json& event);

// What a wrapped call carries: the token and the call itself; nothing when malformed.
struct RtcCallMessage {
  std::string token;
  Json call;
};
std::optional<RtcCallMessage> read_rtc_call(std::string_view text);

// "<trackId>" and the `after` cursor of "/__rtc/video/<trackId>?after=<n>[&key=1]" (the
// query may be absent: -1); `key` when the page lost a unit and waits for a key unit;
// nothing for another path or a malformed one.
struct RtcVideoRequest {
  std::string track_id;
  std::int64_t after = -1;
  bool key = false;
};
std::optional<RtcVideoRequest> read_rtc_video_request(std::string_view path, std::string_view query);

// The page's content security policy with our private origin added to its connect-src, so
// that the media script can fetch received video from it; unchanged when it has none
// (default-src then decides) or already names it.
std::string with_rtc_connect_source(std::string_view policy);

}  // namespace velmo::platform::webview
