// The real-time media stand-in on GStreamer: webrtcbin (with libnice) for the peer
// connections, ximagesrc for the captures, x264enc or openh264enc (H.264 constrained
// baseline) and vp8enc for the encoders.
//
// Threads. Calls come on the main thread and only queue work: the stand-in's own worker
// thread runs every state change and every wait for webrtcbin's answers, in call order.
// GStreamer's threads (webrtcbin's, the streaming threads) report events and units. The
// worker also answers long polls whose second is up. shutdown (or the destructor) closes
// everything, brings every pipeline to NULL and joins the worker.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtc.h"

namespace velmo::platform {

struct GstRtcOptions {
  // Opens when a page asks for a display capture; none: every capture is refused.
  std::shared_ptr<ScreenPicker> picker;
  // False in a Wayland session or without an X display: a capture is refused at once.
  bool capture_possible = true;
  // The X display the captures read ("" = $DISPLAY).
  std::string x_display;
  // The addresses ICE gathers on. Empty: every interface, loopback included (libnice
  // leaves loopback out unless told, and a machine with no other network needs it).
  std::vector<std::string> local_addresses;
  // GDK's X connection (a Display*), whose errors stay GDK's; the captures' own
  // connections' errors are ignored instead of ending the program.
  void* ui_x_display = nullptr;
  // The receiving side's jitter-buffer latency (webrtcbin's default is 200 ms).
  unsigned receive_latency_ms = 40;
  // Where the stand-in says what failed inside a running pipeline (the element and
  // GStreamer's message): one line each, from the stand-in's worker. Empty: the standard
  // error.
  std::function<void(const std::string&)> log;
};

class GstRtcMedia final : public RtcMedia {
 public:
  explicit GstRtcMedia(GstRtcOptions options);
  ~GstRtcMedia() override;

  void set_event_sink(RtcEventSink sink) override;
  void call(const std::string& owner, const Json& message, RtcReply reply) override;
  void request_key_unit(const std::string& owner, const std::string& track_id) override;
  void poll_video(const std::string& owner, const std::string& track_id, std::int64_t after,
                  RtcVideoReply reply) override;
  void close_owner(const std::string& owner) override;
  void shutdown() override;

  // Pipelines not yet back to NULL and freed (captures and peers), for tests.
  std::size_t live_pipelines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmo::platform
