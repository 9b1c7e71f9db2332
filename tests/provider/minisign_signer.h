// minisign signing for tests, on OpenSSL: a key pair made at test time (never stored), the
// program's form of its public key, and signature files in the prehashed form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::test {

class TestSigningKey {
 public:
  // A fresh Ed25519 key with a random key id.
  static TestSigningKey generate();

  // The base64 of the public-key file, as the program is built with it (152 characters).
  std::string public_key_base64() const;
  // A signature file for `file`: its BLAKE2b-512 digest signed, then the signature and the
  // trusted comment signed. `key_id` replaces the key's own id in the file when given.
  std::string sign(std::string_view file, std::string_view trusted_comment,
                   std::optional<std::string> key_id = std::nullopt) const;
  // The same in the legacy form, the file itself signed ("Ed").
  std::string sign_legacy(std::string_view file, std::string_view trusted_comment) const;

  const std::string& key_id() const { return key_id_; }

 private:
  std::string seed_;
  std::string public_key_;
  std::string key_id_;
};

}  // namespace velmo::test
