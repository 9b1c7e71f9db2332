// The user's key store (the Keychain's place): generic password items found by service and
// account. Statuses keep the Keychain's numbers, so callers follow the same steps on every
// platform: 0 success, -25300 no such item, -25299 the item exists already, any other value
// a failure of the store itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::platform {

inline constexpr int key_store_ok = 0;
inline constexpr int key_store_item_not_found = -25300;  // errSecItemNotFound
inline constexpr int key_store_duplicate_item = -25299;  // errSecDuplicateItem
inline constexpr int key_store_unavailable = -25291;     // errSecNotAvailable: no store answers

struct KeyStoreFind {
  enum class Outcome { Found, NotFound, Failed };
  Outcome outcome = Outcome::Failed;
  // Found: the item's secret bytes; nullopt when the store named an item but gave no data.
  // The caller wipes it once used.
  std::optional<std::string> data;
  int status = key_store_unavailable;
};

struct KeyStoreAdd {
  enum class Outcome { Ok, Duplicate, Failed };
  Outcome outcome = Outcome::Failed;
  int status = key_store_unavailable;
};

struct KeyStoreUpdate {
  enum class Outcome { Ok, Failed };
  Outcome outcome = Outcome::Failed;
  int status = key_store_unavailable;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The secret of the item (service, account).
  virtual KeyStoreFind find(std::string_view service, std::string_view account) = 0;
  // Creates the item; never replaces an existing one (Duplicate instead).
  virtual KeyStoreAdd add(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Replaces the secret of an existing item.
  virtual KeyStoreUpdate update(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

}  // namespace velmo::platform
