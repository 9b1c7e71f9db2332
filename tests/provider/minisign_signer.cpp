/*
 * Makes throwaway Ed25519 keys and writes minisign public-key and signature files with them.
 * generate fills the seed, public key and id; both sign methods go through signature_file and
 * differ in the tag and in whether the digest or the file itself is signed.
 */
#include "provider/minisign_signer.h"

#include <stdexcept>

#include "common/crypto.h"
#include "common/encoding.h"

namespace velmo::test {
namespace {

std::string upper_hex(std::string_view bytes) {
  std::string hex = hex_lower(bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string signature_file(std::string_view algorithm, std::string_view key_id, std::string_view seed,
                           std::string_view signed_bytes, std::string_view trusted_comment) {
  const std::string signature = crypto::ed25519_sign(seed, signed_bytes).value();
  // The second signature covers the first one plus the trusted comment, so altering either of them
  // breaks verification.
  const std::string global = crypto::ed25519_sign(seed, signature + std::string(trusted_comment)).value();
  return "untrusted comment: signature from test key\n" +
         base64_encode(std::string(algorithm) + std::string(key_id) + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

}  // namespace

TestSigningKey TestSigningKey::generate() {
  TestSigningKey key;
  key.seed_ = crypto::random_bytes(32).value();
  key.public_key_ = crypto::ed25519_public_key(key.seed_).value();
  key.key_id_ = crypto::random_bytes(8).value();
  return key;
}

std::string TestSigningKey::public_key_base64() const {
  // The inner base64 covers 2 + 8 + 32 = 42 bytes, giving 56 characters; the whole file is then
  // 113 bytes, hence the 152 characters of the outer base64.
  const std::string file = "untrusted comment: minisign public key " + upper_hex(key_id_) + "\n" +
                           base64_encode("Ed" + key_id_ + public_key_) + "\n";
  return base64_encode(file);
}

std::string TestSigningKey::sign(std::string_view file, std::string_view trusted_comment,
                                 std::optional<std::string> key_id) const {
  // A given key_id changes only the id written in the file; seed_ still signs.
  return signature_file("ED", key_id.value_or(key_id_), seed_, crypto::blake2b512(file), trusted_comment);
}

std::string TestSigningKey::sign_legacy(std::string_view file, std::string_view trusted_comment) const {
  return signature_file("Ed", key_id_, seed_, file, trusted_comment);
}

}  // namespace velmo::test
