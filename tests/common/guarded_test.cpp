/*
 * Checks how a lock around a value reports poisoning: once an exception unwinds through a holder,
 * or the test hook runs, both ways of locking give an empty handle.
 */
#include "common/guarded.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Guarded, ExceptionWhileHeldPoisonsTheValue) {
  Guarded<std::string> value("ok");
  try {
    auto held = value.lock();
    held->append("!");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.lock());
}

TEST(Guarded, NormalReleaseKeepsTheValue) {
  Guarded<int> value(1);
  { *value.lock() += 1; }
  // The temporary handle above is gone at the end of its statement, so this lock does not wait for
  // it.
  auto held = value.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 2);
}

TEST(Guarded, TryLockForGivesUpWhileHeldElsewhere) {
  Guarded<int> value(0);
  auto held = value.lock();
  std::thread other([&] { EXPECT_FALSE(value.try_lock_for(std::chrono::milliseconds(20))); });
  other.join();
}

TEST(Guarded, TestHookPoisons) {
  Guarded<int> value(0);
  value.poison_for_test();
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.try_lock_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace velmo
