// The device's Ed25519 key (its 32-byte seed), kept sealed in "agent-ed25519.dpapi", with
// the one-way migration of the old unprotected "agent-ed25519.key" (allowed only while
// VELMO_REMOTE_MIGRATE_LEGACY_KEY is exactly "true"). Once the protected file exists the
// key is never replaced.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"

namespace velmo::engine {

inline constexpr std::string_view device_key_name = "agent-ed25519.dpapi";
inline constexpr std::string_view legacy_key_name = "agent-ed25519.key";
inline constexpr std::string_view migrate_legacy_key_variable = "VELMO_REMOTE_MIGRATE_LEGACY_KEY";

// The seed, overwritten with zeros when the key goes (a moved-from key is wiped too).
class DeviceKey {
 public:
  // `seed` must be 32 bytes; the caller's copy is wiped.
  explicit DeviceKey(std::string& seed);
  DeviceKey(DeviceKey&& other) noexcept;
  DeviceKey& operator=(DeviceKey&&) = delete;
  DeviceKey(const DeviceKey&) = delete;
  ~DeviceKey();

  // The 32-byte public key; none when the library fails.
  std::optional<std::string> public_key() const;
  // The 64-byte pure Ed25519 signature of `message`; none when the library fails.
  std::optional<std::string> sign(std::string_view message) const;

 private:
  std::string seed_;
};

// Standard padded base64 of the DER SubjectPublicKeyInfo (12-byte prefix + the 32 bytes):
// 60 characters. Empty when the public key cannot be derived.
std::string agent_public_key(const DeviceKey& key);
std::string agent_public_key_text(std::string_view public_key32);

// The protected key, the migrated legacy key or, when neither file exists, a new key
// stored sealed; French error texts otherwise (nothing is deleted before the sealed copy
// is written and verified). Blocking (files, key store).
std::expected<DeviceKey, std::string> load_or_create_device_key(const core::App& app);

}  // namespace velmo::engine
