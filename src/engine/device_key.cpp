/*
 * Keeps the Ed25519 seed of this computer and hands it out as a DeviceKey that signs and wipes
 * itself. load_or_create_device_key picks one of three ways: open the sealed file, move a legacy
 * base64 file into a sealed one, or create a random seed when neither exists. Each way ends by
 * passing the seed string to the DeviceKey constructor, which wipes that string, so anything else
 * needing the seed must run first. Removing a legacy file needs the environment switch read by
 * migration_allowed.
 */
#include "engine/device_key.h"

#include <cstdlib>
#include <filesystem>

#include "common/crypto.h"
#include "common/failure.h"
#include "engine/engine_texts.h"
#include "engine/file_presence.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/text.h"
#include "core/data_folder.h"
#include "core/protected_block.h"

namespace velmo::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t seed_bytes = 32;
// The length is given because the bytes end in a zero, where a plain C string would stop. These 12
// bytes and a 32-byte key make 44, or 60 base64 characters.
constexpr std::string_view der_prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
// Well above a sealed seed (64 bytes) or its base64 (44 characters with blanks).
constexpr std::size_t key_file_cap = 4096;

bool migration_allowed() {
  const char* value = std::getenv(std::string(migrate_legacy_key_variable).c_str());
  // Only the exact text "true" permits it; an unset variable, "1" or "TRUE" refuses.
  return value != nullptr && std::string_view(value) == "true";
}

// The texts of the legacy file's three faults: unreadable (or not UTF-8), not base64,
// not 32 bytes.
struct LegacyTexts {
  std::string_view unreadable;
  std::string_view undecodable;
  std::string_view wrong_size;
};

std::expected<std::string, std::string> read_legacy_seed(const fs::path& path, const LegacyTexts& texts) {
  auto text = read_file_capped(path, key_file_cap);
  if (!text || !is_valid_utf8(*text)) {
    if (text) crypto::wipe(*text);
    return Failure(texts.unreadable);
  }
  // The trimmed view points into the text, so decoding comes before the wipe. Trimming lets the
  // file end in a line feed.
  auto seed = base64_decode(trim_unicode_space(*text));
  crypto::wipe(*text);
  if (!seed) return Failure(texts.undecodable);
  if (seed->size() != seed_bytes) {
    crypto::wipe(*seed);
    return Failure(texts.wrong_size);
  }
  return std::move(*seed);
}

std::expected<DeviceKey, std::string> open_protected_key(const core::App& app, const fs::path& sealed_path,
                                                         const fs::path& legacy_path) {
  auto sealed = read_file_capped(sealed_path, key_file_cap);
  if (!sealed) return Failure(protected_identity_unreadable_text);
  auto seed = core::unprotect_block(app, *sealed);
  if (!seed) return Failure(seed.error());
  if (seed->size() != seed_bytes) {
    crypto::wipe(*seed);
    return Failure(protected_key_size_invalid_text);
  }
  DeviceKey key(*seed);
  // A legacy file beside the sealed one must hold the same key and may be removed only with
  // permission. Until it is gone, the key is not handed out.
  if (!file_present(legacy_path)) return key;
  auto legacy =
      read_legacy_seed(legacy_path, {old_identity_unreadable_text, old_key_invalid_text, key_size_invalid_text});
  if (!legacy) return Failure(legacy.error());
  DeviceKey old_key(*legacy);
  if (old_key.public_key() != key.public_key()) {
    return Failure(identities_differ_text);
  }
  if (!migration_allowed()) {
    return Failure(development_key_left_text);
  }
  std::error_code error;
  // remove answers false without an error when the file is already gone; that counts as a failure
  // too.
  if (!fs::remove(legacy_path, error) || error) return Failure(old_key_copy_left_text);
  return key;
}

std::expected<DeviceKey, std::string> migrate_legacy_key(const core::App& app, const fs::path& sealed_path,
                                                         const fs::path& legacy_path) {
  auto legacy = read_legacy_seed(legacy_path,
                                 {development_identity_unreadable_text, local_key_invalid_text, key_size_invalid_text});
  if (!legacy) return Failure(legacy.error());
  if (!migration_allowed()) {
    crypto::wipe(*legacy);
    return Failure(development_identity_to_migrate_text);
  }
  // Sealing comes before the legacy file is removed, so a failed store leaves that file in place.
  // It also precedes the DeviceKey, whose constructor wipes the seed.
  auto stored = core::store_protected_identity(app, sealed_path, *legacy);
  DeviceKey key(*legacy);
  // Tested only after the key has taken the seed, so the plain copy is wiped on failure as well.
  if (!stored) return Failure(stored.error());
  std::error_code error;
  // The sealed file is stored by now, so the next call goes through open_protected_key, which
  // tries the removal again.
  if (!fs::remove(legacy_path, error) || error) {
    return Failure(old_key_to_remove_text);
  }
  return key;
}

}  // namespace

DeviceKey::DeviceKey(std::string& seed) : seed_(seed) { crypto::wipe(seed); }

// The seed is copied and then wiped at the source, so a moved-from key must not be used to sign.
DeviceKey::DeviceKey(DeviceKey&& other) noexcept : seed_(other.seed_) { crypto::wipe(other.seed_); }

DeviceKey::~DeviceKey() { crypto::wipe(seed_); }

std::optional<std::string> DeviceKey::public_key() const { return crypto::ed25519_public_key(seed_); }

std::optional<std::string> DeviceKey::sign(std::string_view message) const {
  return crypto::ed25519_sign(seed_, message);
}

std::string agent_public_key_text(std::string_view public_key32) {
  return base64_encode(std::string(der_prefix) + std::string(public_key32));
}

std::string agent_public_key(const DeviceKey& key) {
  const auto public_key = key.public_key();
  // A public key that cannot be derived gives an empty text, which callers must not take for a
  // key.
  return public_key ? agent_public_key_text(*public_key) : std::string();
}

std::expected<DeviceKey, std::string> load_or_create_device_key(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  const fs::path sealed_path = *folder / device_key_name;
  const auto legacy_folder = core::app_data_folder(app);
  if (!legacy_folder) return Failure(legacy_folder.error());
  const fs::path legacy_path = *legacy_folder / legacy_key_name;
  // The sealed file is tested first; with the order reversed, a leftover legacy file would be
  // sealed over an existing identity.
  if (file_present(sealed_path)) return open_protected_key(app, sealed_path, legacy_path);
  if (file_present(legacy_path)) return migrate_legacy_key(app, sealed_path, legacy_path);
  auto seed = crypto::random_bytes(seed_bytes);
  if (!seed) return Failure(identity_not_created_text);
  auto stored = core::store_protected_identity(app, sealed_path, *seed);
  DeviceKey key(*seed);
  if (!stored) return Failure(stored.error());
  return key;
}

}  // namespace velmo::engine
