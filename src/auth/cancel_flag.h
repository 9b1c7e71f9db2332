// A sign-in attempt's cancel flag. Setting it also wakes whoever waits on its descriptor,
// so the loopback listener, asleep in poll() until a connection or its deadline, ends at
// once on a cancel instead of looking at the flag now and then.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velmo::auth {

class CancelFlag {
 public:
  CancelFlag() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelFlag() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  // Setting true wakes the waiter; cleared, the descriptor is drained so that a waiter
  // sleeps again.
  void store(bool cancelled) {
    cancelled_.store(cancelled);
    if (wake_fd_ < 0) return;
    std::uint64_t count = 1;
    if (cancelled) {
      (void)!::write(wake_fd_, &count, sizeof count);
    } else {
      (void)!::read(wake_fd_, &count, sizeof count);
    }
  }
  [[nodiscard]] bool load() const { return cancelled_.load(); }
  // Readable once the flag has been set; -1 when no descriptor could be made.
  [[nodiscard]] int wake_fd() const { return wake_fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int wake_fd_ = -1;
};

}  // namespace velmo::auth
