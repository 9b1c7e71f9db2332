// Guarded<T>: a value behind a lock that becomes poisoned when an exception leaves while
// the lock is held. A poisoned value is never handed out again, so the callers' "…
// indisponible." answers and cautious defaults are real paths that tests can reach.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

namespace velmo {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true);
      }
    }

    // False when the value was poisoned or the lock could not be taken in time.
    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::timed_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_ = nullptr;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_at_entry_ = 0;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; an empty Lock when the value is poisoned.
  Lock lock() {
    std::unique_lock<std::timed_mutex> held(mutex_);
    if (poisoned_.load()) return {};
    return Lock(this, std::move(held));
  }

  // Waits at most `limit`; an empty Lock when poisoned or still held by someone else.
  template <class Rep, class Period>
  Lock try_lock_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::timed_mutex> held(mutex_, limit);
    if (!held.owns_lock() || poisoned_.load()) return {};
    return Lock(this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(); }

  // Test hook: behaves as if an exception had left a holder of the lock.
  void poison_for_test() {
    std::lock_guard<std::timed_mutex> held(mutex_);
    poisoned_.store(true);
  }

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace velmo
