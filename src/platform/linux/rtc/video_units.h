// Received video as the page takes it: records of encoded units, kept per track until the
// page's long poll fetches them.
//
// A record: u32 big-endian length of the rest, u8 kind, u32 BE sequence, u64 BE timestamp
// in microseconds, then the payload. A decoder configuration comes before the first key
// unit and again whenever the format changes; a reader that fell behind resumes at a key
// unit, the configuration first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtc.h"

namespace velmo::platform::rtc {

enum class UnitKind : std::uint8_t { Configuration = 1, Key = 2, Delta = 3 };

std::string encode_record(UnitKind kind, std::uint32_t sequence, std::uint64_t timestamp_us, std::string_view payload);

// The configuration payload: {"codec", "codedWidth", "codedHeight", "description"?}.
std::string h264_configuration(std::string_view avcc, int width, int height);
std::string vp8_configuration(int width, int height);
// "avc1.PPCCLL" from an avcC record; "avc1.42e01f" when it is too short to tell.
std::string avc_codec_string(std::string_view avcc);
// A VP8 frame's key flag and, for a key frame, its size.
struct Vp8Frame {
  bool key = false;
  int width = 0;
  int height = 0;
};
std::optional<Vp8Frame> read_vp8_frame(std::string_view frame);

class VideoQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // How much a reader may lag before the queue skips to a key unit.
  static constexpr std::chrono::microseconds kMaxBacklog{2'000'000};
  // The longest a poll waits for a unit.
  static constexpr std::chrono::milliseconds kPollLimit{1000};

  explicit VideoQueue(std::string owner) : owner_(std::move(owner)) {}
  const std::string& owner() const { return owner_; }

  // A new decoder configuration (sent again only when it differs from the last one).
  void configure(std::string payload, std::uint64_t timestamp_us);
  // An encoded unit. True when the sender should send a key unit: the queue had to skip,
  // or it drops units while it waits for one (asked at most once a second then).
  [[nodiscard]] bool push(bool key, std::uint64_t timestamp_us, std::string_view payload);
  // The reader lost a unit: deltas are dropped until the next key unit, and the next one
  // pushed asks the sender for a key unit at once.
  void want_key();
  // Answers at once when records after `after` exist (or the track ended), else keeps
  // the reply until one comes or `now` + kPollLimit.
  void poll(std::int64_t after, RtcVideoReply reply, Clock::time_point now);
  // Answers the polls whose time is up with an empty body.
  void expire(Clock::time_point now);
  // The track is gone: every poll, now and later, answers Ended.
  void end();
  std::optional<Clock::time_point> next_deadline() const;

 private:
  struct Record {
    UnitKind kind;
    std::uint32_t sequence;
    std::uint64_t timestamp_us;
    std::string bytes;
  };
  struct Waiter {
    std::int64_t after;
    RtcVideoReply reply;
    Clock::time_point deadline;
  };
  std::string body_after(std::int64_t after) const;  // under the lock
  void trim_backlog();                               // under the lock; sets need_key_

  std::string owner_;
  mutable std::mutex mutex_;
  std::deque<Record> records_;
  std::optional<Record> configuration_;
  std::vector<Waiter> waiters_;
  std::uint32_t next_sequence_ = 1;
  bool need_key_ = true;
  std::optional<std::uint64_t> last_key_request_us_;
  bool ended_ = false;
};

}  // namespace velmo::platform::rtc
