// KeyStore on the Secret Service (libsecret): one item of a generic schema per (service,
// account), the secret stored as raw bytes. There is no fallback file: without a Secret
// Service every call fails with key_store_unavailable.
#pragma once

#include "platform/key_store.h"

namespace velmo::platform {

class SecretServiceKeyStore final : public KeyStore {
 public:
  KeyStoreFind find(std::string_view service, std::string_view account) override;
  KeyStoreAdd add(std::string_view service, std::string_view account, std::string_view secret) override;
  KeyStoreUpdate update(std::string_view service, std::string_view account, std::string_view secret) override;

  // Removes the item (tests and tooling only; the application never deletes its key).
  bool remove(std::string_view service, std::string_view account);
};

}  // namespace velmo::platform
