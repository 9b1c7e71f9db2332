// Protected blocks: small secrets sealed with AES-256-GCM under the protection key, a
// 32-byte key that lives only in the user's key store. Block format, stored as is:
//   "VPB1" | nonce (12 random bytes) | ciphertext (plaintext length) | GCM tag (16)
// No associated data. The key is looked up on every operation and wiped afterwards.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/app.h"
#include "platform/key_store.h"
#include "core/core_texts.h"

namespace velmo::core {

inline constexpr std::string_view protected_block_magic = "VPB1";
inline constexpr std::size_t protected_block_nonce_bytes = 12;
inline constexpr std::size_t protected_block_tag_bytes = 16;
inline constexpr std::size_t protected_block_overhead = 32;  // magic + nonce + tag
inline constexpr std::size_t protected_block_max_plaintext = 16'384;
inline constexpr std::size_t protected_block_max_bytes = 16'448;
inline constexpr std::size_t protection_key_bytes = 32;
inline constexpr std::string_view protection_key_account = "duivmpywqm-jrztuu";

// The key-store item of the protection key: service = the bundle identifier.
struct ProtectionKeyQuery {
  std::string_view service;
  std::string_view account;
};
ProtectionKeyQuery protection_key_query();

// The 32-byte protection key, created when missing. The caller wipes it after use.
std::expected<std::string, std::string> protection_key(platform::KeyStore& store);

// Seals 1 to 16,384 bytes into a block of 33 to 16,416 bytes.
std::expected<std::string, std::string> protect_block(platform::KeyStore& store, std::string_view plaintext);
// Opens a block of 32 to 16,448 bytes that starts with "VPB1".
std::expected<std::string, std::string> unprotect_block(platform::KeyStore& store, std::string_view block);

// Sets the file's permission bits to 0600; each caller words the failure itself.
std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path& path);

// Seals a 32-byte secret, checks that the block opens to it, writes the block to a
// temporary sibling (extension "tmp-" + 32 hex digits), restricts it to the owner and
// renames it over `path`. The target is either the old file or the complete new one.
std::expected<void, std::string> store_protected_identity(platform::KeyStore& store, const std::filesystem::path& path,
                                                          std::string_view secret);

// The temporary sibling store_protected_identity writes first: `path` with its extension
// replaced by "tmp-" and `hex32` ("agent-ed25519.dpapi" -> "agent-ed25519.tmp-<hex>").
std::filesystem::path protected_temporary_path(const std::filesystem::path& path, std::string_view hex32);

// The same operations on the key store placed in the App (platform::KeyStore).
std::expected<std::string, std::string> protect_block(const App& app, std::string_view plaintext);
std::expected<std::string, std::string> unprotect_block(const App& app, std::string_view block);
std::expected<void, std::string> store_protected_identity(const App& app, const std::filesystem::path& path,
                                                          std::string_view secret);

}  // namespace velmo::core
