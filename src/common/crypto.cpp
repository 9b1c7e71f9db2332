/*
 * Wraps OpenSSL's EVP calls for digests, AES-256-GCM and Ed25519, along with random bytes,
 * comparison and wiping. The cipher and Ed25519 functions check the lengths of their fixed-size
 * arguments before OpenSSL sees the pointers, since the library is not told those sizes in every
 * call. Contexts and keys live in owning pointers local to one call, so nothing is shared between
 * calls. Signing and deriving the public key both rebuild the private key from its seed.
 */
#include "common/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/encoding.h"

namespace velmo::crypto {
namespace {

// These deleters let unique_ptr free the OpenSSL handles on every early return.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The buffer is sized from the algorithm itself, 32 bytes for SHA-256 and 64 for BLAKE2b-512, then
// cut to the length EVP_Digest reports.
std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), bytes_of(out), &length, md, nullptr);
  out.resize(length);
  return out;
}

// A seed of another length gives a null key, which both callers turn into nullopt.
Pkey private_key_from_seed(std::string_view seed32) {
  if (seed32.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed32), seed32.size()));
}

}  // namespace

std::optional<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero skips the source and gives an empty string, which is a success and not
  // nullopt.
  if (count > 0 && RAND_bytes(bytes_of(out), static_cast<int>(count)) != 1) return std::nullopt;
  return out;
}

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string blake2b512(std::string_view bytes) { return digest(EVP_blake2b512(), bytes); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are OR-ed together, so a bit once set stays set: 0x41 against 0x43 sets bit 1 and
  // no later byte can clear it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The caller must not use a nonce twice with the same key: GCM loses both its secrecy and its
// authentication when one repeats.
std::optional<GcmSealed> aes256gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view plaintext) {
  if (key32.size() != 32 || nonce12.size() != 12) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are the
  // key and nonce loaded, because the nonce is read at the length set by then.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key32), bytes_of(nonce12)) != 1) {
    return std::nullopt;
  }
  GcmSealed sealed{std::string(plaintext.size(), '\0'), std::string(16, '\0')};
  int length = 0;
  // An empty plaintext skips the update and still gets a tag, so the result is an empty ciphertext
  // with 16 tag bytes.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), bytes_of(sealed.ciphertext), &length, bytes_of(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int final_length = 0;
  // GCM adds no padding, so the final step writes no ciphertext. It completes the tag, which can
  // be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes_of(sealed.ciphertext) + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes_of(sealed.tag)) != 1) {
    return std::nullopt;
  }
  return sealed;
}

std::optional<std::string> aes256gcm_open(std::string_view key32, std::string_view nonce12, std::string_view ciphertext,
                                          std::string_view tag16) {
  if (key32.size() != 32 || nonce12.size() != 12 || tag16.size() != 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key32), bytes_of(nonce12)) != 1) {
    return std::nullopt;
  }
  // Until the final step accepts the tag, these bytes are unauthenticated and must not leave the
  // function.
  std::string plain(ciphertext.size(), '\0');
  int length = 0;
  if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &length, bytes_of(ciphertext),
                                               static_cast<int>(ciphertext.size())) != 1) {
    return std::nullopt;
  }
  // The control call takes a non-const pointer, hence a copy of the caller's view.
  std::string tag(tag16);
  int final_length = 0;
  // OpenSSL compares the tag in constant time inside EVP_DecryptFinal_ex.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, bytes_of(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + length, &final_length) != 1) {
    // The update has already decrypted into this buffer, so a refused tag must erase it as well.
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> ed25519_public_key(std::string_view seed32) {
  Pkey key = private_key_from_seed(seed32);
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes_of(out), &length) != 1 || length != 32) return std::nullopt;
  return out;
}

std::optional<std::string> ed25519_sign(std::string_view seed32, std::string_view message) {
  Pkey key = private_key_from_seed(seed32);
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named, and the message goes through in a single
  // call, not in pieces.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), bytes_of(signature), &length, bytes_of(message), message.size()) != 1 || length != 64) {
    return std::nullopt;
  }
  return signature;
}

bool ed25519_verify(std::string_view public_key32, std::string_view message, std::string_view signature64) {
  if (public_key32.size() != 32 || signature64.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key32), public_key32.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A wrong signature gives 0 and other errors may give a negative value, so only exactly 1 counts
  // as verified.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature64), signature64.size(), bytes_of(message), message.size()) == 1;
}

void wipe(std::string& secret) {
  // OPENSSL_cleanse is not optimised away as a plain memset may be. It has to run before clear(),
  // which sets the size to 0.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace velmo::crypto
