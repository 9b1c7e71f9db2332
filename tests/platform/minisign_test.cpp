// Signature checks of the self-update plugin: keys and signature files as minisign writes
// them (Debian's minisign, run at test time with a fresh key), and every way a signature
// can fail to belong to a file.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "support/storage_fixture.h"
#include "platform/minisign.h"
#include "provider/minisign_signer.h"

namespace velmo::platform {
namespace {

using testing::TempFolder;

// Puts signatures made by the real minisign program and by an in-process signing key through the
// plugin's parsing and verification. Cases go through check, which decodes the base64 key, then
// the signature file, then verifies the file's bytes, and stops at the first step that fails with
// an error naming the key or the signature. The tests for refused signatures start from one good
// signature and alter one thing at a time. Whether a trusted comment names the offered version is
// a separate question, put to names_version, so a signature that verifies does not yet say which
// version it is for.
std::expected<void, std::string> check(const std::string& key_base64, const std::string& signature_file,
                                       std::string_view file) {
  const auto key = minisign::parse_public_key(key_base64);
  if (!key) return std::unexpected("key: " + key.error());
  const auto signature = minisign::parse_signature(signature_file);
  if (!signature) return std::unexpected("signature: " + signature.error());
  return minisign::verify(*key, *signature, file);
}

TEST(MinisignTest, AKeyAndSignatureMadeByMinisignItselfVerify) {
  TempFolder temp;
  const auto key = temp.path() / "key.pub";
  const auto secret = temp.path() / "key.sec";
  const auto file = temp.path() / "velmo.app.tar.gz";
  // The explicit length of 15 keeps the zero byte and what follows it; built from the bare
  // literal, the string would end after "archive ".
  std::ofstream(file, std::ios::binary) << std::string("archive \0 bytes", 15);
  // -W makes a key without a password, so nothing waits for input at a terminal. The single quotes
  // keep a path with blanks in one piece.
  const std::string generate =
      "minisign -G -W -f -p '" + key.string() + "' -s '" + secret.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(generate.c_str()), 0) << "minisign must be installed (scripts/setup)";
  const std::string sign = "minisign -S -s '" + secret.string() + "' -m '" + file.string() +
                           "' -t 'version:0.5.4\tfile:velmo.app.tar.gz' >/dev/null 2>&1";
  ASSERT_EQ(std::system(sign.c_str()), 0);

  const std::string key_base64 = base64_encode(velmo::testing::read_bytes(key));
  // 152 base64 characters carry 112 to 114 bytes: the whole key file, comment line included. The
  // 42 bytes of the key line alone would give 56.
  EXPECT_EQ(key_base64.size(), 152u);
  // minisign puts the signature beside the file, under the file's name with .minisig added.
  const std::string signature_file = velmo::testing::read_bytes(file.string() + ".minisig");
  const std::string bytes = velmo::testing::read_bytes(file);
  EXPECT_TRUE(check(key_base64, signature_file, bytes));
  EXPECT_TRUE(minisign::names_version(minisign::parse_signature(signature_file)->trusted_comment, "0.5.4"));
  EXPECT_FALSE(check(key_base64, signature_file, bytes + "x"));
}

TEST(MinisignTest, EveryForeignOrAlteredSignatureIsRefused) {
  const auto key = test::TestSigningKey::generate();
  const auto other = test::TestSigningKey::generate();
  const std::string file = "the archive";
  const std::string comment = "version:0.5.4\tfile:a.app.tar.gz";
  const std::string good = key.sign(file, comment);
  // The unaltered signature must pass first, or the refusals below could come from a bad starting
  // point.
  ASSERT_TRUE(check(key.public_key_base64(), good, file));

  auto with_line = [&](int index, const std::string& replacement) {
    std::istringstream lines(good);
    std::string line;
    std::string out;
    for (int i = 0; std::getline(lines, line); ++i) out += (i == index ? replacement : line) + "\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"a changed byte", key.public_key_base64(), good, "the archivf"},
      {"another key", key.public_key_base64(), other.sign(file, comment), file},
      {"the right key under another id", key.public_key_base64(), key.sign(file, comment, std::string(8, 'z')), file},
      {"a changed trusted comment", key.public_key_base64(), with_line(2, "trusted comment: version:9.9.9"), file},
      {"the legacy form", key.public_key_base64(), key.sign_legacy(file, comment), file},
      {"three lines", key.public_key_base64(), with_line(3, ""), file},
      {"no trusted comment line", key.public_key_base64(), with_line(2, "comment: version:0.5.4"), file},
      {"a signature line of another length", key.public_key_base64(), with_line(1, base64_encode("ED1234567")), file},
      {"no key", "", good, file},
      {"a key that is not base64", "!!!!", good, file},
      {"a key without its comment", base64_encode(base64_encode("Ed" + std::string(40, 'k')) + "\n"), good, file},
      {"a key of another algorithm",
       base64_encode("untrusted comment: k\n" + base64_encode("Xy" + std::string(40, 'k')) + "\n"), good, file},
  };
  // Only the refusal is checked, not which step refused: a bad key fails in parsing, a changed
  // byte only in verification.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check(c.key, c.signature, c.file));
  }
}

// Compares whole fields parted by tabs or blanks. A search for the text would take 0.5.40 for
// 0.5.4 and accept "myversion:"; two version fields, or an empty version, name nothing.
TEST(MinisignTest, TheTrustedCommentMustNameExactlyTheOfferedVersion) {
  struct Case {
    const char* comment;
    const char* version;
    bool names;
  };
  const std::vector<Case> cases = {
      {"version:0.5.4", "0.5.4", true},
      {"timestamp:1700000000\tversion:0.5.4\tfile:x.app.tar.gz", "0.5.4", true},
      {"file:x version:0.5.4  ", "0.5.4", true},
      {"version:0.5.40", "0.5.4", false},
      {"version:0.5.3", "0.5.4", false},
      {"timestamp:1700000000\tfile:velmo-0.5.4.app.tar.gz", "0.5.4", false},
      {"version:0.5.4 version:0.4.0", "0.5.4", false},
      {"myversion:0.5.4", "0.5.4", false},
      {"version:", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(minisign::names_version(c.comment, c.version), c.names);
  }
}

}  // namespace
}  // namespace velmo::platform
