/*
 * Keeps secrets in a map keyed by service and account, and answers find, add and update from it
 * unless a planted status says otherwise. A find counts itself, sleeps, waits while lookups are
 * held, and only then reads the failure status and the map. One mutex guards the map and the
 * knobs; the call counters are atomics, raised before any failure is looked at, so failed calls
 * count too.
 */
#include "platform/fake/memory_key_store.h"

#include <thread>

namespace velmo::platform {

KeyStoreFind MemoryKeyStore::find(std::string_view service, std::string_view account) {
  ++lookups_;
  std::chrono::milliseconds delay{0};
  {
    // The delay is copied out so that the sleep runs without mutex_; other threads can find or add
    // meanwhile.
    std::lock_guard held(mutex_);
    delay = lookup_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::unique_lock held(mutex_);
  if (holding_) {
    ++held_;
    // Waiting gives up the lock, so release_lookups() and other calls get through. Once the
    // longest wait has passed, the find goes on to answer as usual instead of failing.
    released_.wait_for(held, hold_longest_, [this] { return !holding_; });
    --held_;
  }
  // Read after the waits, so a status set while a find is held applies to that find.
  if (lookup_failure_ != 0) return {KeyStoreFind::Outcome::Failed, std::nullopt, lookup_failure_};
  const auto it = items_.find(Key(service, account));
  if (it == items_.end()) return {KeyStoreFind::Outcome::NotFound, std::nullopt, key_store_item_not_found};
  if (without_data_) return {KeyStoreFind::Outcome::Found, std::nullopt, key_store_ok};
  return {KeyStoreFind::Outcome::Found, it->second, key_store_ok};
}

KeyStoreAdd MemoryKeyStore::add(std::string_view service, std::string_view account, std::string_view secret) {
  ++adds_;
  std::lock_guard held(mutex_);
  if (add_failure_ != 0) return {KeyStoreAdd::Outcome::Failed, add_failure_};
  // try_emplace leaves an existing secret untouched, so a second add for the same pair reports
  // Duplicate and the first secret stays.
  const auto [it, inserted] = items_.try_emplace(Key(service, account), secret);
  if (!inserted) return {KeyStoreAdd::Outcome::Duplicate, key_store_duplicate_item};
  return {KeyStoreAdd::Outcome::Ok, key_store_ok};
}

KeyStoreUpdate MemoryKeyStore::update(std::string_view service, std::string_view account, std::string_view secret) {
  ++updates_;
  std::lock_guard held(mutex_);
  if (update_failure_ != 0) return {KeyStoreUpdate::Outcome::Failed, update_failure_};
  const auto it = items_.find(Key(service, account));
  // An update never creates an item.
  if (it == items_.end()) return {KeyStoreUpdate::Outcome::Failed, key_store_item_not_found};
  it->second = secret;
  return {KeyStoreUpdate::Outcome::Ok, key_store_ok};
}

void MemoryKeyStore::fail_lookups(int status) {
  std::lock_guard held(mutex_);
  lookup_failure_ = status;
}

void MemoryKeyStore::fail_adds(int status) {
  std::lock_guard held(mutex_);
  add_failure_ = status;
}

void MemoryKeyStore::fail_updates(int status) {
  std::lock_guard held(mutex_);
  update_failure_ = status;
}

void MemoryKeyStore::answer_without_data(bool on) {
  std::lock_guard held(mutex_);
  without_data_ = on;
}

void MemoryKeyStore::set_lookup_delay(std::chrono::milliseconds delay) {
  std::lock_guard held(mutex_);
  lookup_delay_ = delay;
}

void MemoryKeyStore::hold_lookups(std::chrono::milliseconds longest) {
  std::lock_guard held(mutex_);
  holding_ = true;
  hold_longest_ = longest;
}

void MemoryKeyStore::release_lookups() {
  {
    std::lock_guard held(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

int MemoryKeyStore::lookups_held() const {
  std::lock_guard held(mutex_);
  return held_;
}

void MemoryKeyStore::put(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard held(mutex_);
  // Overwrites an existing item, and neither counts as an add nor heeds the add failure.
  items_[Key(service, account)] = std::string(secret);
}

void MemoryKeyStore::erase(std::string_view service, std::string_view account) {
  std::lock_guard held(mutex_);
  items_.erase(Key(service, account));
}

std::optional<std::string> MemoryKeyStore::item(std::string_view service, std::string_view account) const {
  std::lock_guard held(mutex_);
  const auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmo::platform
