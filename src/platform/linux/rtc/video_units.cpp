#include "platform/linux/rtc/video_units.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/json.h"

namespace velmo::platform::rtc {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                   static_cast<std::uint8_t>(bytes[i + 2]);
    out += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::string encode_record(UnitKind kind, std::uint32_t sequence, std::uint64_t timestamp_us, std::string_view payload) {
  std::string out;
  out.reserve(17 + payload.size());
  put_u32(out, static_cast<std::uint32_t>(1 + 4 + 8 + payload.size()));
  out += static_cast<char>(kind);
  put_u32(out, sequence);
  put_u64(out, timestamp_us);
  out.append(payload);
  return out;
}

std::string avc_codec_string(std::string_view avcc) {
  if (avcc.size() < 4) return "avc1.42e01f";
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", static_cast<std::uint8_t>(avcc[1]),
                static_cast<std::uint8_t>(avcc[2]), static_cast<std::uint8_t>(avcc[3]));
  return text;
}

std::string h264_configuration(std::string_view avcc, int width, int height) {
  Json value = Json::object();
  value["codec"] = avc_codec_string(avcc);
  value["codedWidth"] = width;
  value["codedHeight"] = height;
  value["description"] = base64(avcc);
  return to_json_text(value);
}

std::string vp8_configuration(int width, int height) {
  Json value = Json::object();
  value["codec"] = "vp8";
  value["codedWidth"] = width;
  value["codedHeight"] = height;
  return to_json_text(value);
}

std::optional<Vp8Frame> read_vp8_frame(std::string_view frame) {
  if (frame.size() < 3) return std::nullopt;
  Vp8Frame out;
  out.key = (static_cast<std::uint8_t>(frame[0]) & 1) == 0;
  if (!out.key) return out;
  // A key frame: three bytes of tag, the start code 9d 01 2a, then two 14-bit sizes.
  if (frame.size() < 10 || static_cast<std::uint8_t>(frame[3]) != 0x9d || static_cast<std::uint8_t>(frame[4]) != 0x01 ||
      static_cast<std::uint8_t>(frame[5]) != 0x2a) {
    return std::nullopt;
  }
  const auto u16 = [&](std::size_t at) {
    return static_cast<int>(static_cast<std::uint8_t>(frame[at]) | (static_cast<std::uint8_t>(frame[at + 1]) << 8));
  };
  out.width = u16(6) & 0x3fff;
  out.height = u16(8) & 0x3fff;
  return out;
}

void VideoQueue::configure(std::string payload, std::uint64_t timestamp_us) {
  std::lock_guard hold(mutex_);
  if (ended_ || (configuration_ && configuration_->bytes.substr(17) == payload)) return;
  const std::uint32_t sequence = next_sequence_++;
  configuration_ = Record{UnitKind::Configuration, sequence, timestamp_us,
                          encode_record(UnitKind::Configuration, sequence, timestamp_us, payload)};
  records_.push_back(*configuration_);
  // Units of the old format cannot be decoded with the new one: wait for its key unit.
  need_key_ = true;
}

void VideoQueue::want_key() {
  std::lock_guard hold(mutex_);
  need_key_ = true;
  last_key_request_us_.reset();
}

bool VideoQueue::push(bool key, std::uint64_t timestamp_us, std::string_view payload) {
  std::vector<std::pair<RtcVideoReply, std::string>> ready;
  bool wants_key = false;
  {
    std::lock_guard hold(mutex_);
    if (ended_ || !configuration_) return false;
    if (need_key_ && !key) {
      // Nothing decodes until a key unit: ask the sender for one, at most once a second.
      const bool ask = !last_key_request_us_ || timestamp_us < *last_key_request_us_ ||
                       timestamp_us - *last_key_request_us_ >= 1'000'000;
      if (ask) last_key_request_us_ = timestamp_us;
      return ask;
    }
    need_key_ = false;
    const std::uint32_t sequence = next_sequence_++;
    const UnitKind kind = key ? UnitKind::Key : UnitKind::Delta;
    records_.push_back(Record{kind, sequence, timestamp_us, encode_record(kind, sequence, timestamp_us, payload)});
    trim_backlog();
    wants_key = need_key_;
    if (wants_key) last_key_request_us_ = timestamp_us;
    std::erase_if(waiters_, [&](Waiter& waiter) {
      std::string body = body_after(waiter.after);
      if (body.empty()) return false;
      ready.emplace_back(std::move(waiter.reply), std::move(body));
      return true;
    });
  }
  // Replies go out of the lock.
  for (auto& [reply, body] : ready) reply({RtcVideoPoll::Kind::Units, std::move(body)});
  return wants_key;
}

void VideoQueue::trim_backlog() {
  while (records_.size() > 1 && records_.back().timestamp_us > records_.front().timestamp_us &&
         std::chrono::microseconds(records_.back().timestamp_us - records_.front().timestamp_us) > kMaxBacklog) {
    // Skip to the next key unit after the oldest; with none, drop all and ask for one.
    auto next_key = std::find_if(records_.begin() + 1, records_.end(),
                                 [](const Record& record) { return record.kind == UnitKind::Key; });
    if (next_key == records_.end()) {
      records_.clear();
      need_key_ = true;
      return;
    }
    records_.erase(records_.begin(), next_key);
  }
}

std::string VideoQueue::body_after(std::int64_t after) const {
  std::string body;
  bool first = true;
  for (const Record& record : records_) {
    if (static_cast<std::int64_t>(record.sequence) <= after) continue;
    // A reader that missed records (it lagged, or it starts now) begins with the current
    // configuration, unless the records it gets start with one.
    if (first && record.kind != UnitKind::Configuration && static_cast<std::int64_t>(record.sequence) != after + 1 &&
        configuration_) {
      body += configuration_->bytes;
    }
    first = false;
    body += record.bytes;
  }
  return body;
}

void VideoQueue::poll(std::int64_t after, RtcVideoReply reply, Clock::time_point now) {
  RtcVideoPoll answer;
  {
    std::lock_guard hold(mutex_);
    if (ended_) {
      answer.kind = RtcVideoPoll::Kind::Ended;
    } else {
      // What the reader has is no longer needed.
      while (!records_.empty() && static_cast<std::int64_t>(records_.front().sequence) <= after) records_.pop_front();
      answer.body = body_after(after);
      if (answer.body.empty()) {
        waiters_.push_back(Waiter{after, std::move(reply), now + kPollLimit});
        return;
      }
    }
  }
  reply(std::move(answer));
}

void VideoQueue::expire(Clock::time_point now) {
  std::vector<Waiter> due;
  {
    std::lock_guard hold(mutex_);
    std::erase_if(waiters_, [&](Waiter& waiter) {
      if (waiter.deadline > now) return false;
      due.push_back(std::move(waiter));
      return true;
    });
  }
  for (auto& waiter : due) waiter.reply({RtcVideoPoll::Kind::Units, {}});
}

void VideoQueue::end() {
  std::vector<Waiter> waiting;
  {
    std::lock_guard hold(mutex_);
    ended_ = true;
    records_.clear();
    waiting.swap(waiters_);
  }
  for (auto& waiter : waiting) waiter.reply({RtcVideoPoll::Kind::Ended, {}});
}

std::optional<VideoQueue::Clock::time_point> VideoQueue::next_deadline() const {
  std::lock_guard hold(mutex_);
  std::optional<Clock::time_point> next;
  for (const auto& waiter : waiters_) {
    if (!next || waiter.deadline < *next) next = waiter.deadline;
  }
  return next;
}

}  // namespace velmo::platform::rtc
