// Time sources. Code that waits or stamps records takes a Clock, so tests step time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
  virtual std::uint64_t now_ms() const = 0;
  // Monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  static SystemClock& instance();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t start_ms = 1'700'000'000'000) : wall_ms_(start_ms) {}
  std::uint64_t now_ms() const override { return wall_ms_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
  }
  void advance(std::chrono::milliseconds by) {
    wall_ms_ += static_cast<std::uint64_t>(by.count());
    mono_ms_ += by.count();
  }
  void set_wall_ms(std::uint64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<std::uint64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ms_{1'000'000};
};

// The clock the program placed, or the system's when none was placed (`placed` null).
const Clock& clock_or_system(const Clock* placed);

// Milliseconds since the epoch of a system_clock reading, 0 before the epoch.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point at);

}  // namespace velmo
