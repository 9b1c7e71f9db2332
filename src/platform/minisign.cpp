/*
 * Parses minisign public keys and signature files and checks a file against them. The two parsers
 * accept only the expected line layout and decoded lengths, so verify can use the fields without
 * measuring them again. verify ties the key to the file and to the trusted comment; names_version
 * reads the version out of such a comment, which proves something only once verify has succeeded.
 * Errors come back as short texts, and nothing is kept between calls.
 */
#include "platform/minisign.h"

#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"

namespace velmo::platform::minisign {
namespace {

constexpr std::string_view comment_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t max_file_bytes = 4096;

// The lines of a small text, each without its line feed (and a carriage return before it).
// A final line feed ends the last line; it does not start an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Text that decodes to another length is refused, which keeps the fixed offsets in the callers'
// substr calls within range.
std::optional<std::string> decode(std::string_view base64_text, std::size_t expected_bytes) {
  auto bytes = base64_decode(base64_text);
  if (!bytes || bytes->size() != expected_bytes) return std::nullopt;
  return bytes;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file) {
  if (base64_key_file.empty()) return std::unexpected("no key");
  // The key comes wrapped twice: the whole file is base64, and its second line is base64 again.
  const auto file = base64_decode(base64_key_file);
  if (!file || file->size() > max_file_bytes) return std::unexpected("key is not base64");
  const auto lines = split_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(comment_prefix)) return std::unexpected("not a minisign key file");
  // 42 bytes: the 2-byte algorithm mark, an 8-byte key id and the 32-byte key.
  const auto key = decode(lines[1], 42);
  if (!key || !key->starts_with("Ed")) return std::unexpected("not an Ed25519 minisign key");
  return PublicKey{key->substr(2, 8), key->substr(10, 32)};
}

std::expected<Signature, std::string> parse_signature(std::string_view signature_file) {
  if (signature_file.size() > max_file_bytes) return std::unexpected("signature file too large");
  const auto lines = split_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(comment_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected("not a minisign signature file");
  }
  // 74 bytes: 2 of algorithm mark, 8 of key id and 64 of signature.
  const auto signature = decode(lines[1], 74);
  if (!signature) return std::unexpected("signature line unreadable");
  // "Ed" signs the file itself; only the prehashed "ED" form is taken.
  if (!signature->starts_with("ED")) return std::unexpected("not a prehashed signature");
  const auto global = decode(lines[3], 64);
  if (!global) return std::unexpected("global signature unreadable");
  return Signature{signature->substr(2, 8), signature->substr(10, 64),
                   std::string(lines[2].substr(trusted_prefix.size())), *global};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view file) {
  // Compared first so that a different key gets its own message; a matching id proves nothing by
  // itself, the two signatures below do.
  if (!crypto::constant_time_equal(key.key_id, signature.key_id)) return std::unexpected("signed by another key");
  if (!crypto::ed25519_verify(key.public_key, crypto::blake2b512(file), signature.signature)) {
    return std::unexpected("file signature does not verify");
  }
  // The signed message is the 64 raw signature bytes followed by the comment text, so a comment
  // moved over from another signature does not verify.
  if (!crypto::ed25519_verify(key.public_key, signature.signature + signature.trusted_comment,
                              signature.global_signature)) {
    return std::unexpected("trusted comment signature does not verify");
  }
  return {};
}

// Needs exactly one word starting with "version:". "timestamp:5 version:1.2" names 1.2, but
// "version:1.1 version:1.2" names neither, since two are found. An empty version never matches.
bool names_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view word_prefix = "version:";
  int found = 0;
  bool matches = false;
  while (!trusted_comment.empty()) {
    const std::size_t start = trusted_comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    trusted_comment.remove_prefix(start);
    const std::size_t end = trusted_comment.find_first_of(" \t");
    const std::string_view word = trusted_comment.substr(0, end);
    if (word.starts_with(word_prefix)) {
      ++found;
      matches = word.substr(word_prefix.size()) == version;
    }
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end);
  }
  return found == 1 && matches && !version.empty();
}

}  // namespace velmo::platform::minisign
