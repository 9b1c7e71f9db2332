/*
 * Checks how video units are packed into records, how codec configurations and VP8 headers are
 * read, and how VideoQueue hands units to a polling reader. The queue tests push units with
 * timestamps in microseconds, poll with the last sequence the reader has, and unpack the body with
 * parse. A true result from push means that the sender must be asked for a key unit, so the
 * expectations on it are as much a part of each test as the bodies. Poll times are passed in, so
 * waits and expiry are tested without sleeping.
 */
#include "platform/linux/rtc/video_units.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/json.h"

namespace velmo::platform::rtc {
namespace {

struct Parsed {
  UnitKind kind;
  std::uint32_t sequence;
  std::uint64_t timestamp_us;
  std::string payload;
};

std::uint64_t read_be(std::string_view bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Stricter than a reader that stops at a bad record: the whole body must be made of complete
// records, and leftover bytes fail the test.
std::vector<Parsed> parse(std::string_view body) {
  std::vector<Parsed> out;
  std::size_t at = 0;
  while (at < body.size()) {
    EXPECT_GE(body.size() - at, 17u);
    const auto length = static_cast<std::size_t>(read_be(body, at, 4));
    EXPECT_LE(at + 4 + length, body.size());
    // The length counts the 13 bytes of kind, sequence and timestamp, so the payload is what
    // remains after them.
    Parsed record{static_cast<UnitKind>(body[at + 4]), static_cast<std::uint32_t>(read_be(body, at + 5, 4)),
                  read_be(body, at + 9, 8), std::string(body.substr(at + 17, length - 13))};
    out.push_back(record);
    at += 4 + length;
  }
  return out;
}

// Polls once and takes the answer when it comes at once.
std::optional<RtcVideoPoll> poll_now(VideoQueue& queue, std::int64_t after, VideoQueue::Clock::time_point now) {
  // The queue may keep the callback when it has nothing to send. Shared ownership lets it write
  // there later, after this function has returned an empty result.
  auto answer = std::make_shared<std::optional<RtcVideoPoll>>();
  queue.poll(
      after, [answer](RtcVideoPoll poll) { *answer = std::move(poll); }, now);
  return *answer;
}

TEST(VideoUnitsTest, RecordLayoutIsLengthKindSequenceTimestampPayload) {
  // Every byte of the sequence and timestamp differs, so a swapped or shifted byte shows up. The
  // size is 4 + 1 + 4 + 8 + 3 = 20.
  const std::string record = encode_record(UnitKind::Key, 0x01020304, 0x0A0B0C0D0E0F1011ULL, "xyz");
  ASSERT_EQ(record.size(), 20u);
  EXPECT_EQ(read_be(record, 0, 4), 16u);  // kind + sequence + timestamp + payload
  EXPECT_EQ(record[4], 2);
  EXPECT_EQ(read_be(record, 5, 4), 0x01020304u);
  EXPECT_EQ(read_be(record, 9, 8), 0x0A0B0C0D0E0F1011ULL);
  EXPECT_EQ(record.substr(17), "xyz");
}

TEST(VideoUnitsTest, ConfigurationsNameTheCodecAndSize) {
  const std::string avcc("\x01\x42\xc0\x1f\xff", 5);
  const auto h264 = parse_json_strict(h264_configuration(avcc, 1400, 900));
  ASSERT_TRUE(h264.has_value());
  // The second to fourth bytes of the record, 42 c0 1f, become the hexadecimal suffix.
  EXPECT_EQ((*h264)["codec"], "avc1.42c01f");
  EXPECT_EQ((*h264)["codedWidth"], 1400);
  EXPECT_EQ((*h264)["codedHeight"], 900);
  // Base64 of all five bytes, 01 42 c0 1f ff, not just the three used in the codec name.
  EXPECT_EQ((*h264)["description"], "AULAH/8=");
  const auto vp8 = parse_json_strict(vp8_configuration(640, 480));
  ASSERT_TRUE(vp8.has_value());
  EXPECT_EQ((*vp8)["codec"], "vp8");
  EXPECT_FALSE(vp8->contains("description"));
  // A record too short to hold those three bytes gets a default codec name instead of a read past
  // its end.
  EXPECT_EQ(avc_codec_string("\x01"), "avc1.42e01f");
}

TEST(VideoUnitsTest, Vp8FramesTellKeyAndSize) {
  // A key frame's tag (bit 0 clear), the start code and 14-bit sizes with scale bits set.
  const std::string key("\x10\x02\x00\x9d\x01\x2a\x78\xc5\x84\x43", 10);
  // Sizes are little-endian with the scale in the top two bits: 78 c5 reads as 0xc578, whose low
  // 14 bits are 0x578, and 84 43 reads as 0x4384, which leaves 0x384.
  const auto frame = read_vp8_frame(key);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->key);
  EXPECT_EQ(frame->width, 0x578);   // 1400
  EXPECT_EQ(frame->height, 0x384);  // 900
  // A delta frame carries no size, so its three-byte tag is enough. The explicit length keeps the
  // zero byte, which would otherwise end the string.
  const auto delta = read_vp8_frame(std::string("\x11\x02\x00", 3));
  ASSERT_TRUE(delta.has_value());
  EXPECT_FALSE(delta->key);
  // The tag says key but the start code is absent, so the frame is refused rather than given a
  // size of zero.
  EXPECT_FALSE(read_vp8_frame(std::string("\x10\x02\x00\x00\x00\x00\x00\x00\x00\x00", 10)).has_value());
  EXPECT_FALSE(read_vp8_frame("").has_value());
}

TEST(VideoUnitsTest, AReaderStartsWithTheConfigurationAndAKeyUnit) {
  VideoQueue queue("main");
  const auto now = VideoQueue::Clock::now();
  // Units before any configuration, and deltas before the first key, cannot be decoded.
  EXPECT_FALSE(queue.push(true, 0, "early"));
  queue.configure("{\"codec\":\"vp8\"}", 0);
  // A delta before the first key is dropped, and the sender is asked for a key unit.
  EXPECT_TRUE(queue.push(false, 10, "delta-before-key"));
  // Only 5 microseconds after the first request, so the delta is dropped without asking again.
  EXPECT_FALSE(queue.push(false, 15, "asked-already"));
  EXPECT_FALSE(queue.push(true, 20, "key"));
  EXPECT_FALSE(queue.push(false, 30, "delta"));
  // -1 lies below every sequence, so the reader gets all that is held. Neither the early unit nor
  // the two dropped deltas may appear.
  const auto answer = poll_now(queue, -1, now);
  ASSERT_TRUE(answer.has_value());
  const auto records = parse(answer->body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, UnitKind::Configuration);
  EXPECT_EQ(records[0].payload, "{\"codec\":\"vp8\"}");
  EXPECT_EQ(records[1].kind, UnitKind::Key);
  EXPECT_EQ(records[1].payload, "key");
  EXPECT_EQ(records[1].timestamp_us, 20u);
  EXPECT_EQ(records[2].kind, UnitKind::Delta);
  // The configuration takes a sequence of its own. Strictly rising numbers let a reader name its
  // position with just the last one it received.
  EXPECT_LT(records[0].sequence, records[1].sequence);
  EXPECT_LT(records[1].sequence, records[2].sequence);
  // What the reader has is not sent again; the same configuration is not repeated.
  queue.configure("{\"codec\":\"vp8\"}", 40);
  EXPECT_FALSE(queue.push(false, 40, "next"));
  const auto more = poll_now(queue, records[2].sequence, now);
  ASSERT_TRUE(more.has_value());
  const auto next = parse(more->body);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].payload, "next");
}

TEST(VideoUnitsTest, APollWaitsForAUnitOrItsSecond) {
  VideoQueue queue("main");
  const auto now = VideoQueue::Clock::now();
  std::vector<RtcVideoPoll> answers;
  // Nothing is held yet, so the queue keeps the callback, and later calls to push or expire run
  // it.
  queue.poll(
      -1, [&](RtcVideoPoll poll) { answers.push_back(std::move(poll)); }, now);
  EXPECT_TRUE(answers.empty());
  queue.expire(now + std::chrono::milliseconds(999));
  EXPECT_TRUE(answers.empty());
  // The waiting reader gets the configuration with the key unit that follows it.
  queue.configure("{}", 0);
  EXPECT_FALSE(queue.push(true, 1, "key"));
  ASSERT_EQ(answers.size(), 1u);
  // Two records in a single answer show that the configuration alone did not release the waiting
  // poll; a reader can decode nothing until the key unit comes.
  EXPECT_EQ(parse(answers[0].body).size(), 2u);

  const auto last = parse(answers[0].body).back().sequence;
  queue.poll(
      last, [&](RtcVideoPoll poll) { answers.push_back(std::move(poll)); }, now);
  // The deadline counts from the time given to poll, and expiry at exactly that time is enough to
  // answer.
  ASSERT_EQ(queue.next_deadline(), now + VideoQueue::kPollLimit);
  queue.expire(now + VideoQueue::kPollLimit);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].kind, RtcVideoPoll::Kind::Units);
  // An empty body of kind Units tells the reader to poll again, unlike Ended. Once answered, the
  // poll no longer sets a deadline.
  EXPECT_TRUE(answers[1].body.empty());
  EXPECT_FALSE(queue.next_deadline().has_value());
}

TEST(VideoUnitsTest, AReaderThatFellBehindResumesAtAKeyUnitWithTheConfiguration) {
  VideoQueue queue("main");
  const auto now = VideoQueue::Clock::now();
  queue.configure("{\"n\":1}", 0);
  EXPECT_FALSE(queue.push(true, 0, "key-0"));
  std::uint64_t t = 0;
  // The deltas run from 0.1 s to 2.0 s, key-1 is at 2.1 s and delta-after at 2.2 s. Since key-1 is
  // there to resume at, no push needs to ask the sender.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(queue.push(false, t += 100'000, "delta"));
  EXPECT_FALSE(queue.push(true, t += 100'000, "key-1"));
  // Past two seconds of backlog: the oldest go up to the next key unit.
  EXPECT_FALSE(queue.push(false, t += 100'000, "delta-after"));
  // The units that followed this reader's position are gone, so the configuration is sent again
  // ahead of key-1 to let it restart decoding.
  const auto answer = poll_now(queue, 1, now);
  ASSERT_TRUE(answer.has_value());
  const auto records = parse(answer->body);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].kind, UnitKind::Configuration);
  EXPECT_EQ(records[1].payload, "key-1");
  EXPECT_EQ(records.back().payload, "delta-after");

  // With no key unit to resume at, all goes and the sender is asked for one; deltas wait.
  VideoQueue stalled("main");
  stalled.configure("{}", 0);
  EXPECT_FALSE(stalled.push(true, 0, "key"));
  bool asked = false;
  t = 0;
  // Up to 3 s of deltas with no second key unit, enough to pass the two-second limit. The loop
  // stops at the first request, so the next push meets the queue just after it was emptied.
  for (int i = 0; i < 30 && !asked; ++i) asked = stalled.push(false, t += 100'000, "delta");
  EXPECT_TRUE(asked);
  // Still no key unit, but the request was made only 0.1 s earlier, so this delta is dropped
  // silently.
  EXPECT_FALSE(stalled.push(false, t += 100'000, "dropped"));
  EXPECT_FALSE(stalled.push(true, t += 100'000, "fresh-key"));
  const auto resumed = poll_now(stalled, 1, now);
  ASSERT_TRUE(resumed.has_value());
  const auto after = parse(resumed->body);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].kind, UnitKind::Configuration);
  EXPECT_EQ(after[1].payload, "fresh-key");
}

TEST(VideoUnitsTest, AReaderThatLostAUnitGetsTheSenderAskedAtOnceAndResumesAtAKeyUnit) {
  VideoQueue queue("main");
  const auto now = VideoQueue::Clock::now();
  queue.configure("{}", 0);
  EXPECT_FALSE(queue.push(true, 0, "key"));
  EXPECT_FALSE(queue.push(false, 100'000, "delta-1"));
  queue.want_key();
  // The very next delta asks (no second to wait), and no delta is kept until a key unit.
  EXPECT_TRUE(queue.push(false, 200'000, "delta-2"));
  EXPECT_FALSE(queue.push(false, 300'000, "delta-3"));
  EXPECT_FALSE(queue.push(true, 400'000, "key-2"));
  // The configuration is not repeated here, unlike after a backlog: delta-2 and delta-3 were never
  // queued, so nothing this reader still needed was removed.
  const auto answer = poll_now(queue, 3, now);
  ASSERT_TRUE(answer.has_value());
  const auto records = parse(answer->body);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload, "key-2");
}

TEST(VideoUnitsTest, AnEndedTrackAnswersEndedNowAndLater) {
  VideoQueue queue("main");
  const auto now = VideoQueue::Clock::now();
  std::vector<RtcVideoPoll> answers;
  queue.poll(
      -1, [&](RtcVideoPoll poll) { answers.push_back(std::move(poll)); }, now);
  // Ending the track answers the waiting poll at once, without expire being called.
  queue.end();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, RtcVideoPoll::Kind::Ended);
  // The ended state lasts, so a later poll is answered immediately instead of waiting for units
  // that cannot come.
  const auto later = poll_now(queue, -1, now);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->kind, RtcVideoPoll::Kind::Ended);
}

}  // namespace
}  // namespace velmo::platform::rtc
