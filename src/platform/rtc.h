// The web engine's real-time media where the engine has none: display capture through a
// picker, peer connections, one data channel and received video handed to the page as
// encoded units. The page's own script speaks to it through the web-view layer, which
// passes each call on with the label of the view that made it (the call's owner); every
// object belongs to its owner and goes with it.
//
// Threads: call, poll_video and close_owner are made on the main thread and never block
// it; replies and events come on any thread (the web-view layer moves them to the main
// thread). shutdown blocks until everything has stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmo::platform {

// A failed call answers "<ErrorName>: <message>", ErrorName a DOMException name the page
// script turns back into that exception.
using RtcAnswer = std::expected<Json, std::string>;
using RtcReply = std::function<void(RtcAnswer)>;

inline std::string rtc_error(std::string_view name, std::string_view message) {
  return std::string(name) + ": " + std::string(message);
}

// The answer to one long poll of a received track's units.
struct RtcVideoPoll {
  enum class Kind { Units, Ended, NotFound };
  Kind kind = Kind::Units;
  std::string body;  // zero or more records (Units only)
};
using RtcVideoReply = std::function<void(RtcVideoPoll)>;

// An event for the page of view `owner`, a JSON object with a "type".
using RtcEventSink = std::function<void(const std::string& owner, const Json& event)>;

class RtcMedia {
 public:
  virtual ~RtcMedia() = default;
  // Set once, before the first call.
  virtual void set_event_sink(RtcEventSink sink) = 0;
  // One call of the page ({op, ...}); `reply` is called exactly once.
  virtual void call(const std::string& owner, const Json& message, RtcReply reply) = 0;
  // Answers at once when a unit after `after` exists, else when one arrives, else after at
  // most a second with an empty body.
  virtual void poll_video(const std::string& owner, const std::string& track_id, std::int64_t after,
                          RtcVideoReply reply) = 0;
  // The page of `owner` lost a unit of `track_id` and cannot decode until a key unit: the
  // sender is asked for one now rather than at its next periodic key unit.
  virtual void request_key_unit(const std::string& owner, const std::string& track_id) {
    (void)owner;
    (void)track_id;
  }
  // Closes everything `owner` made, without events (its page is gone).
  virtual void close_owner(const std::string& owner) = 0;
  // Stops every capture and connection and the threads behind them; replies still owed are
  // dropped. Any thread but one of the stand-in's own.
  virtual void shutdown() = 0;
};

// What the user chose to share.
struct CaptureSource {
  enum class Kind { Monitor, Window, TestPattern };
  Kind kind = Kind::Monitor;
  std::string label;
  // Monitor: the region of the X screen. TestPattern: the size made.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  unsigned long xid = 0;  // Window only
};

struct PickRequest {
  std::string owner;  // the asking view, whose window the picker is modal to
  bool prefer_monitor = false;
};

// The system's picker. Main thread; `done` is called once on the main thread, with nothing
// when the user cancelled.
class ScreenPicker {
 public:
  virtual ~ScreenPicker() = default;
  virtual void pick(const PickRequest& request, std::function<void(std::optional<CaptureSource>)> done) = 0;
  // The page of `owner` went (reloaded, navigated, its view destroyed): the pickers it
  // opened close, answering as cancelled. Main thread.
  virtual void cancel(const std::string& owner) { (void)owner; }
};

}  // namespace velmo::platform
