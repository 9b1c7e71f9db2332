// Drives the GStreamer media stand-in as a page would, from the test thread: calls that
// wait (with a limit) for their reply, the events of each owner, and long polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/linux/rtc/gst_rtc_media.h"
#include "platform/linux/rtc/video_units.h"

namespace velmo::rtc_test {

using namespace std::chrono_literals;
using platform::GstRtcMedia;
using platform::RtcAnswer;

// Answers each pick with the next of its sources (nothing = cancelled).
class ScriptedPicker final : public platform::ScreenPicker {
 public:
  // Answers on the calling thread before returning. An empty script gives the same answer as a
  // queued empty source, so a test that scripts nothing sees a cancelled pick.
  void pick(const platform::PickRequest&, std::function<void(std::optional<platform::CaptureSource>)> done) override {
    std::optional<platform::CaptureSource> next;
    {
      std::lock_guard hold(mutex);
      if (!answers.empty()) {
        next = answers.front();
        answers.pop_front();
      }
    }
    // The lock is released by now, so the callback may call will_answer or trigger another pick
    // without deadlocking on the mutex.
    done(next);
  }
  void will_answer(std::optional<platform::CaptureSource> source) {
    std::lock_guard hold(mutex);
    answers.push_back(std::move(source));
  }

 private:
  std::mutex mutex;
  std::deque<std::optional<platform::CaptureSource>> answers;
};

inline platform::CaptureSource test_pattern(int width, int height) {
  platform::CaptureSource source;
  source.kind = platform::CaptureSource::Kind::TestPattern;
  source.label = "Motif";
  source.width = width;
  source.height = height;
  return source;
}

// The events of every owner, in arrival order.
class EventLog {
 public:
  void add(const std::string& owner, const Json& event) {
    {
      std::lock_guard hold(mutex_);
      events_.push_back({owner, event});
    }
    // Waiters may look for different owners or events, so all of them wake and each checks the log
    // against its own predicate.
    changed_.notify_all();
  }
  // The first event of `owner` (at index `from` or later) that `match` takes, waiting at
  // most `limit`.
  std::optional<Json> wait_for(const std::string& owner, const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // The predicate runs before the first sleep, so an event that came earlier is found at once.
    // Each wake scans from the oldest event again, so repeating a wait with the same match returns
    // the same event. `match` runs with the mutex held and must not call back into this log.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [who, event] : events_) {
        if (who == owner && match(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> of(const std::string& owner) const {
    std::lock_guard hold(mutex_);
    std::vector<Json> out;
    for (const auto& [who, event] : events_) {
      if (who == owner) out.push_back(event);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

inline bool of_type(const Json& event, const char* type) { return event.value("type", "") == type; }

inline RtcAnswer call(GstRtcMedia& media, const std::string& owner, Json message,
                      std::chrono::milliseconds limit = 20s) {
  // The callback shares ownership of the promise, so a reply that comes after the time limit still
  // has somewhere to go once this function has returned. It also keeps the lambda copyable, which
  // std::function requires.
  auto promise = std::make_shared<std::promise<RtcAnswer>>();
  auto future = promise->get_future();
  media.call(owner, message, [promise](RtcAnswer answer) { promise->set_value(std::move(answer)); });
  if (future.wait_for(limit) != std::future_status::ready)
    return std::unexpected(std::string("TimeoutError: no reply"));
  return future.get();
}

inline platform::RtcVideoPoll poll(GstRtcMedia& media, const std::string& owner, const std::string& track,
                                   std::int64_t after) {
  // Shared for the same reason as in call: the answer may come after the wait has been given up. A
  // timeout is reported as NotFound, which makes poll_until stop instead of polling on.
  auto promise = std::make_shared<std::promise<platform::RtcVideoPoll>>();
  auto future = promise->get_future();
  media.poll_video(owner, track, after,
                   [promise](platform::RtcVideoPoll answer) { promise->set_value(std::move(answer)); });
  // The stand-in answers within a second; twice that is a fault.
  if (future.wait_for(3s) != std::future_status::ready) return {platform::RtcVideoPoll::Kind::NotFound, "timeout"};
  return future.get();
}

struct Record {
  platform::rtc::UnitKind kind;
  std::uint32_t sequence;
  std::string payload;
};

// Each record is a 4-byte length, a kind byte, a 4-byte sequence, 8 timestamp bytes that are
// skipped here, then the payload. The length leaves itself out, so a 3-byte payload has length 16
// and takes 20 bytes, with its payload at offset 17.
inline std::vector<Record> records_of(std::string_view body) {
  std::vector<Record> out;
  std::size_t at = 0;
  const auto be = [&](std::size_t from, int size) {
    std::uint64_t value = 0;
    // The cast to an unsigned byte stops values from 0x80 up being sign-extended over the bytes
    // already read.
    for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<std::uint8_t>(body[from + i]);
    return value;
  };
  while (at + 17 <= body.size()) {
    const auto length = static_cast<std::size_t>(be(at, 4));
    // A record cut short, or one too short for its fixed fields, ends the walk and keeps those
    // already read. The lower bound also keeps length - 13 from wrapping around.
    if (at + 4 + length > body.size() || length < 13) break;
    out.push_back({static_cast<platform::rtc::UnitKind>(body[at + 4]), static_cast<std::uint32_t>(be(at + 5, 4)),
                   std::string(body.substr(at + 17, length - 13))});
    at += 4 + length;
  }
  return out;
}

// Polls `track` until `match` takes a record or `limit` passes; the record.
inline std::optional<Record> poll_until(GstRtcMedia& media, const std::string& owner, const std::string& track,
                                        const std::function<bool(const Record&)>& match,
                                        std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Signed and below every sequence, so the first poll asks for all that the track still holds,
  // even a unit numbered 0.
  std::int64_t after = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty body of kind Units only means that nothing came in time, so the loop polls again.
    // The deadline is checked between polls, so the last one may run past it.
    const auto answer = poll(media, owner, track, after);
    if (answer.kind != platform::RtcVideoPoll::Kind::Units) return std::nullopt;
    for (const Record& record : records_of(answer.body)) {
      // Moves on before matching, so the next poll asks only for units later than those seen.
      // Records after a match in the same body are discarded, and a new call starts again from -1.
      after = std::max<std::int64_t>(after, record.sequence);
      if (match(record)) return record;
    }
  }
  return std::nullopt;
}

inline std::size_t thread_count() {
  std::size_t count = 0;
  // Linux keeps one directory per live thread here, so counts taken before and after a step show
  // threads left running.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace velmo::rtc_test
