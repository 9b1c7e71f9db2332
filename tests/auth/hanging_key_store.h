// Runs an account operation while the key store hangs, as a locked keyring does on its
// unlock prompt, and checks that the page's snapshot keeps answering meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "auth/auth_snapshot.h"
#include "core/app.h"
#include "platform/fake/memory_key_store.h"

namespace velmo::account_test {

// Starts `call` on another thread with every key-store lookup held; once the operation
// waits in the key store, asks for the snapshot, which must answer within a second. The
// store is then released, after `meanwhile` when given, and `call`'s value is given back.
template <class Call>
auto while_key_store_hangs(const core::App& app, platform::MemoryKeyStore& store, Call call,
                           const std::function<void()>& meanwhile = {}) -> decltype(call()) {
  using namespace std::chrono_literals;
  store.hold_lookups(10s);
  auto pending = std::async(std::launch::async, std::move(call));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (store.lookups_held() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_GT(store.lookups_held(), 0) << "the operation never reached the key store";
  auto snapshot = std::async(std::launch::async, [&app] { return auth::auth_snapshot(app).has_value(); });
  const bool answered = snapshot.wait_for(1s) == std::future_status::ready;
  if (meanwhile) meanwhile();
  store.release_lookups();
  EXPECT_TRUE(answered) << "the snapshot waited on the key store";
  EXPECT_TRUE(snapshot.get());
  return pending.get();
}

}  // namespace velmo::account_test
