// In-memory KeyStore for tests, thread-safe, with knobs to make lookups or adds fail, to
// plant or delete an item, to widen the window between a lookup and an add and to hang
// lookups as a locked keyring does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/key_store.h"

namespace velmo::platform {

class MemoryKeyStore final : public KeyStore {
 public:
  KeyStoreFind find(std::string_view service, std::string_view account) override;
  KeyStoreAdd add(std::string_view service, std::string_view account, std::string_view secret) override;
  KeyStoreUpdate update(std::string_view service, std::string_view account, std::string_view secret) override;

  // Knobs. A status of 0 turns the failure off.
  void fail_lookups(int status);
  void fail_adds(int status);
  void fail_updates(int status);
  // Lookups answer Found with no data (the store named the item but returned nothing).
  void answer_without_data(bool on);
  // Every find sleeps this long first, so concurrent callers overlap.
  void set_lookup_delay(std::chrono::milliseconds delay);
  // Every find waits, until release_lookups() or `longest` has passed, like a keyring that
  // waits on its unlock prompt. lookups_held() counts the finds waiting now.
  void hold_lookups(std::chrono::milliseconds longest);
  void release_lookups();
  int lookups_held() const;

  void put(std::string_view service, std::string_view account, std::string_view secret);
  void erase(std::string_view service, std::string_view account);
  std::optional<std::string> item(std::string_view service, std::string_view account) const;

  int lookups() const { return lookups_.load(); }
  int adds() const { return adds_.load(); }
  int updates() const { return updates_.load(); }

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  int lookup_failure_ = 0;
  int add_failure_ = 0;
  int update_failure_ = 0;
  bool without_data_ = false;
  std::chrono::milliseconds lookup_delay_{0};
  std::condition_variable released_;
  bool holding_ = false;
  std::chrono::milliseconds hold_longest_{0};
  int held_ = 0;
  std::atomic<int> lookups_{0};
  std::atomic<int> adds_{0};
  std::atomic<int> updates_{0};
};

}  // namespace velmo::platform
