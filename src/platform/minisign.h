// minisign public keys and signatures, verified with OpenSSL: the signature over the
// BLAKE2b-512 digest of the file (the prehashed "ED" form), the key id that names the
// signing key, and the global signature over that signature and the trusted comment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmo::platform::minisign {

struct PublicKey {
  std::string key_id;      // 8 bytes
  std::string public_key;  // 32 bytes, Ed25519
};

struct Signature {
  std::string key_id;            // 8 bytes
  std::string signature;         // 64 bytes, over the file's BLAKE2b-512 digest
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes, over `signature` followed by the comment
};

// The program's built-in key: the standard base64 of a minisign public-key file (a comment
// line and a key line). The error is technical.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file);

// A minisign signature file (four lines). Only the prehashed form is taken.
std::expected<Signature, std::string> parse_signature(std::string_view signature_file);

// Both signatures verify under `key` and the key ids match; the error is technical.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view file);

// True when the trusted comment holds exactly one "version:" word and it names `version`
// (words are separated by blanks or tabs).
bool names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace velmo::platform::minisign
