/*
 * Checks the hashing, AES-256-GCM, Ed25519, comparison, random and wiping functions against fixed
 * vectors and against input they must refuse. Keys, nonces, tags and signatures pass through these
 * functions as raw bytes, so the vectors, kept as hex text, are decoded before a call and some
 * results are encoded again to be compared. A refusal comes back as an empty optional, or as false
 * from verification, never as a partial result. The tests share no state and can run in any order.
 */
#include "common/crypto.h"

#include <set>

#include <gtest/gtest.h>

#include "common/encoding.h"

namespace velmo::crypto {
namespace {

// A malformed literal makes value() throw, so a typing error in a vector ends the test instead of
// feeding other bytes to the cipher.
std::string hex(std::string_view text) { return hex_decode(text).value(); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hex_lower(blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Aes256Gcm, NistVectorsSealAndOpen) {
  struct Vector {
    const char* key;
    const char* nonce;
    const char* plain;
    const char* cipher;
    const char* tag;
  };
  // The plaintexts are 0, 16 and 64 bytes long. The empty one still has a full 16-byte tag, so
  // sealing nothing is a valid operation.
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Vector& v : vectors) {
    const auto sealed = aes256gcm_seal(hex(v.key), hex(v.nonce), hex(v.plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex_lower(sealed->ciphertext), v.cipher);
    EXPECT_EQ(hex_lower(sealed->tag), v.tag);
    // Opens the published ciphertext, not the one just sealed: a mistake shared by both directions
    // would otherwise cancel out and pass.
    EXPECT_EQ(aes256gcm_open(hex(v.key), hex(v.nonce), hex(v.cipher), hex(v.tag)), hex(v.plain));
  }
}

TEST(Aes256Gcm, RefusesChangedDataOtherKeysAndBadSizes) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  const auto sealed = aes256gcm_seal(key, nonce, "secret session").value();
  std::string changed = sealed.ciphertext;
  // One flipped bit leaves every size valid, so only the tag check can refuse it.
  changed[0] ^= 1;
  std::string bad_tag = sealed.tag;
  // Index 15 is the tag's last byte; a comparison that stopped early would miss it.
  bad_tag[15] ^= 1;
  EXPECT_EQ(aes256gcm_open(key, nonce, changed, sealed.tag), std::nullopt);
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed.ciphertext, bad_tag), std::nullopt);
  EXPECT_EQ(aes256gcm_open(std::string(32, 'K'), nonce, sealed.ciphertext, sealed.tag), std::nullopt);
  EXPECT_EQ(aes256gcm_open(key, std::string(12, 'N'), sealed.ciphertext, sealed.tag), std::nullopt);
  // The 12 bytes left are a correct prefix of the tag, yet a shortened tag is refused.
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed.ciphertext, sealed.tag.substr(0, 12)), std::nullopt);
  EXPECT_EQ(aes256gcm_seal(std::string(31, 'k'), nonce, "x"), std::nullopt);
  // GCM itself allows longer nonces; this function takes 12 bytes only.
  EXPECT_EQ(aes256gcm_seal(key, std::string(16, 'n'), "x"), std::nullopt);
}

TEST(Ed25519, Rfc8032FirstVector) {
  const std::string seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string public_key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature =
      hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
          "be24655141438e7a100b");
  EXPECT_EQ(ed25519_public_key(seed), public_key);
  // Ed25519 signatures are deterministic, so the exact bytes can be expected.
  EXPECT_EQ(ed25519_sign(seed, ""), signature);
  EXPECT_TRUE(ed25519_verify(public_key, "", signature));

  std::string forged = signature;
  forged[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(public_key, "", forged));
  EXPECT_FALSE(ed25519_verify(public_key, "x", signature));
  // Dropping the first byte leaves a 31-byte key, which must give false.
  EXPECT_FALSE(ed25519_verify(public_key.substr(1), "", signature));
  EXPECT_EQ(ed25519_sign(seed.substr(1), ""), std::nullopt);
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  // The explicit length 3 keeps the bytes after the NUL. A comparison that ended at the NUL would
  // see "a" twice and call them equal.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(RandomBytes, GivesTheCountAskedAndDiffers) {
  EXPECT_EQ(random_bytes(0).value(), "");
  EXPECT_EQ(random_bytes(32)->size(), 32u);
  // Two failures would compare equal, so this also shows that at least one call gave bytes.
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Wipe, ClearsTheSecret) {
  std::string secret = "token";
  wipe(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace velmo::crypto
