// Thin wrappers over OpenSSL 3 for the primitives the native side needs. Byte strings are
// std::string; every failure of the library comes back as an empty result, never a throw.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::crypto {

// Bytes from the system random source; nullopt when the source fails.
std::optional<std::string> random_bytes(std::size_t count);

std::string sha256(std::string_view bytes);      // 32 raw bytes
std::string sha256_hex(std::string_view bytes);  // 64 lower-case hex digits

// Compares every byte, with no early exit.
bool constant_time_equal(std::string_view a, std::string_view b);

struct GcmSealed {
  std::string ciphertext;  // same length as the plaintext
  std::string tag;         // 16 bytes
};
// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no associated data.
std::optional<GcmSealed> aes256gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view plaintext);
// nullopt when the tag does not match (another key, or any changed byte).
std::optional<std::string> aes256gcm_open(std::string_view key32, std::string_view nonce12, std::string_view ciphertext,
                                          std::string_view tag16);

// Ed25519 from a 32-byte seed.
std::optional<std::string> ed25519_public_key(std::string_view seed32);                      // 32 bytes
std::optional<std::string> ed25519_sign(std::string_view seed32, std::string_view message);  // 64 bytes
bool ed25519_verify(std::string_view public_key32, std::string_view message, std::string_view signature64);

// BLAKE2b with a 64-byte digest (the self-update archive signatures use it).
std::string blake2b512(std::string_view bytes);

// Overwrites a secret's bytes before it is released.
void wipe(std::string& secret);

}  // namespace velmo::crypto
