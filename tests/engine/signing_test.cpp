// The device key, its public-key text and the signing rule: known answers, the key-file
// branches and what a signed request carries.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "core/protected_block.h"
#include "engine/agent_records.h"
#include "engine/agent_signing.h"
#include "engine/device_key.h"

namespace velmo::agent_test {
namespace {

using namespace engine;

// RFC 8032, section 7.1, test 1.
const std::string rfc_seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string rfc_public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature these three values are known for covers the empty message. Ed25519 signing uses no
// randomness, so the exact 64 bytes can be compared rather than just verified.
const std::string rfc_signature_hex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

DeviceKey rfc_key() {
  // The seed must be a named, non-const string because the DeviceKey constructor empties the
  // string it is given. Decoding afresh on each call leaves the shared hex constant intact.
  std::string seed = *hex_decode(rfc_seed_hex);
  return DeviceKey(seed);
}

TEST(AgentSigningTest, KnownAnswers) {
  const DeviceKey key = rfc_key();
  EXPECT_EQ(hex_lower(*key.public_key()), rfc_public_hex);
  EXPECT_EQ(hex_lower(*key.sign("")), rfc_signature_hex);
  // The text is base64 of 44 bytes: a 12-byte prefix, which fills the first 16 characters exactly,
  // then the 32 raw key bytes. That gives 60 characters with one padding sign.
  EXPECT_EQ(agent_public_key(key), "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");

  const std::string body = R"({"deviceId":"device-1"})";
  const std::string digest = crypto::sha256_hex(body);
  EXPECT_EQ(digest, "133f974064786fdb77efa35b9784b1cfe89e4feaca201bb24dca96c0d5afc77c");
  // The canonical text joins method, path, timestamp, nonce and body digest with newlines and has
  // no newline at the end. The signature covers these exact bytes, so a changed separator or order
  // makes verification fail.
  const std::string canonical =
      agent_canonical_text("/api/agent/heartbeat", "1700000000000", std::string(32, 'f'), digest);
  EXPECT_EQ(canonical, "POST\n/api/agent/heartbeat\n1700000000000\n" + std::string(32, 'f') + "\n" + digest);
  // This call takes the body itself, while the canonical text above was built from its digest.
  // Verifying the result against that text proves that both routes hash the same bytes.
  const auto signature =
      agent_request_signature(key, "/api/agent/heartbeat", "1700000000000", std::string(32, 'f'), body);
  ASSERT_TRUE(signature.has_value());
  // A 64-byte signature takes 22 base64 groups, so 88 characters. The last group carries a single
  // byte, hence the two padding signs.
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_TRUE(signature->ends_with("=="));
  EXPECT_TRUE(crypto::ed25519_verify(*key.public_key(), canonical, *base64_decode(*signature)));
}

TEST(AgentSigningTest, TheSeedIsWipedFromTheCallersCopy) {
  std::string seed = *hex_decode(rfc_seed_hex);
  DeviceKey key(seed);
  // The constructor takes the caller's string by reference and leaves it empty, so a caller that
  // still needs the seed afterwards must keep its own copy.
  EXPECT_TRUE(seed.empty());
  DeviceKey moved(std::move(key));
  EXPECT_EQ(hex_lower(*moved.public_key()), rfc_public_hex);
  // Reading the moved-from key is deliberate. It must answer with no value, which shows that a
  // move leaves a single object able to sign.
  EXPECT_FALSE(key.public_key().has_value()) << "the moved-from seed is wiped";
}

class DeviceKeyTest : public AgentFixture {
 protected:
  // The environment belongs to the whole process, so a value left by one test would change which
  // branch the next one takes. Clearing it on both sides also removes a value inherited from the
  // shell.
  DeviceKeyTest() { unsetenv("VELMO_REMOTE_MIGRATE_LEGACY_KEY"); }
  ~DeviceKeyTest() override { unsetenv("VELMO_REMOTE_MIGRATE_LEGACY_KEY"); }
  void write_legacy(std::string_view seed_hex) {
    // The spaces before and the newline after the base64 are intended: the rows that load this
    // file successfully show that the reader ignores surrounding whitespace.
    write(legacy_key_name, "  " + base64_encode(*hex_decode(seed_hex)) + "\n");
  }
  void write_protected(std::string_view seed_hex) {
    // A failed ASSERT returns from this helper alone. The calling test is marked as failed but
    // continues, so later errors in it may just follow from this one.
    ASSERT_TRUE(core::store_protected_identity(app, file(device_key_name), *hex_decode(seed_hex)).has_value());
  }
  bool has(std::string_view name) const { return std::filesystem::exists(file(name)); }
};

TEST_F(DeviceKeyTest, TheKeyBranchTable) {
  // Sixty-four hex digits decode to 32 bytes, a seed of the right length that differs from the
  // legacy one. The row using it therefore fails on the comparison and not on a size check.
  const std::string other_hex(64, '1');
  const struct Case {
    const char* name;
    bool legacy;
    bool protect;
    std::string protected_hex;
    const char* variable;  // null: unset
    // No value means the load must succeed and yield the known key. The two flags below say which
    // files must exist afterwards, in the failing rows too.
    std::optional<std::string> error;
    bool legacy_left;
    bool protected_left;
  } cases[] = {
      {"legacy only, unset", true, false, "", nullptr,
       "L’identité de développement doit être migrée explicitement vers la protection du trousseau de votre session "
       "avant production.",
       true, false},
      {"legacy only, TRUE", true, false, "", "TRUE",
       "L’identité de développement doit être migrée explicitement vers la protection du trousseau de votre session "
       "avant production.",
       true, false},
      {"legacy only, true", true, false, "", "true", std::nullopt, false, true},
      {"both equal, unset", true, true, rfc_seed_hex, nullptr,
       "Une copie de la clé de développement subsiste ; terminer sa migration explicite avant production.", true, true},
      {"both equal, true", true, true, rfc_seed_hex, "true", std::nullopt, false, true},
      {"both different, true", true, true, other_hex, "true",
       "Les identités protégée et historique diffèrent ; aucune rotation automatique n’est autorisée.", true, true},
      {"protected only", false, true, rfc_seed_hex, nullptr, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with neither file, since the previous one may have left either behind.
    // Removing a file that does not exist is not an error here.
    std::filesystem::remove(file(legacy_key_name));
    std::filesystem::remove(file(device_key_name));
    if (c.legacy) write_legacy(rfc_seed_hex);
    if (c.protect) write_protected(c.protected_hex);
    // A null pointer and a set value are separate cases: the variable must read exactly "true",
    // and the "TRUE" row gets the same refusal as the unset one.
    if (c.variable) {
      setenv("VELMO_REMOTE_MIGRATE_LEGACY_KEY", c.variable, 1);
    } else {
      unsetenv("VELMO_REMOTE_MIGRATE_LEGACY_KEY");
    }
    auto key = load_or_create_device_key(app);
    if (c.error) {
      // A failed ASSERT here ends the whole table, not just this row, so the rows after it are not
      // run.
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), *c.error);
    } else {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(hex_lower(*key->public_key()), rfc_public_hex) << "the same key is used";
    }
    // A refused load must leave both files as they were. A successful migration ends with the
    // legacy file gone and the protected one present, whether that one was just written or already
    // held the same seed.
    EXPECT_EQ(has(legacy_key_name), c.legacy_left);
    EXPECT_EQ(has(device_key_name), c.protected_left);
  }
}

TEST_F(DeviceKeyTest, NoKeyMakesOneThatIsKeptSealed) {
  auto first = load_or_create_device_key(app);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto sealed = read(device_key_name);
  ASSERT_TRUE(sealed.has_value());
  // The stored block is twice as long as the 32-byte seed and starts with a four-byte mark, so the
  // file cannot be the bare seed.
  EXPECT_EQ(sealed->size(), 64u);
  EXPECT_TRUE(sealed->starts_with("VPB1"));
  auto again = load_or_create_device_key(app);
  ASSERT_TRUE(again.has_value());
  // Equal public keys show that the second call read the stored key back instead of making
  // another.
  EXPECT_EQ(agent_public_key(*first), agent_public_key(*again));
  EXPECT_EQ(agent_public_key(*first).size(), 60u);
  EXPECT_TRUE(agent_public_key(*first).starts_with("MCowBQYDK2VwAyEA"));
}

TEST_F(DeviceKeyTest, BadKeyFilesHaveTheirTexts) {
  ASSERT_TRUE(core::store_protected_identity(app, file(device_key_name), std::string(32, 'k')).has_value());
  // Sealing 31 bytes directly gives a block that opens correctly but holds one byte too few, so
  // the length check after opening is what refuses it.
  auto block = core::protect_block(app, std::string(31, 'k'));
  write(device_key_name, *block);
  EXPECT_EQ(load_or_create_device_key(app).error(), "Taille de clé protégée invalide.");
  // This block has the right mark and the usual 64 bytes, so neither can explain the refusal. The
  // content simply does not open.
  write(device_key_name, "VPB1" + std::string(60, 'x'));
  EXPECT_EQ(load_or_create_device_key(app).error(),
            "La protection de cette identité par le trousseau de votre session est indisponible.");
  // With the protected file gone, the loader turns to the legacy one. The migration variable is
  // unset, yet the errors below concern the content, so the file is read and decoded before
  // migration is considered.
  std::filesystem::remove(file(device_key_name));
  write(legacy_key_name, "pas du base64!");
  EXPECT_EQ(load_or_create_device_key(app).error(), "Clé locale invalide.");
  // Valid base64 that decodes to 16 bytes gets past the decoder and is stopped by the size check.
  write(legacy_key_name, base64_encode(std::string(16, 'k')));
  EXPECT_EQ(load_or_create_device_key(app).error(), "Taille de clé invalide.");
  // These two bytes are not valid UTF-8, so the file is refused as unreadable text before base64
  // matters.
  write(legacy_key_name, "\xff\xfe");
  EXPECT_EQ(load_or_create_device_key(app).error(), "Identité de développement illisible.");
}

TEST_F(DeviceKeyTest, TheSigningKeyIsNeverCreatedAndMustMatchTheRecord) {
  EXPECT_EQ(load_agent_signing_key(app, "x").error(), "Identité appareil absente ; aucune rotation automatique.");
  // Unlike load_or_create_device_key, this loader must not write a key when none exists: a new one
  // could not match the record.
  EXPECT_FALSE(has(device_key_name));
  write_protected(rfc_seed_hex);
  // The recorded text lacks just the final padding sign. It is still refused, so the match is on
  // the exact text and not on the decoded key.
  EXPECT_EQ(load_agent_signing_key(app, "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo").error(),
            "L’identité ne correspond plus à l’appareil associé.");
  EXPECT_TRUE(load_agent_signing_key(app, "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=").has_value());
}

TEST_F(DeviceKeyTest, ASignedRequestCarriesItsHeadersInOrderAndTheBytesItDigested) {
  write_protected(rfc_seed_hex);
  const core::EnrollmentState record{"device-1", provider->origin(),
                                     "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};
  // The accented letter takes two bytes in UTF-8, so the digest check would notice a body that was
  // re-encoded or escaped on its way into the request.
  const std::string body = R"({"deviceId":"device-1","note":"é"})";
  auto first = prepare_signed_agent_request(app, record, heartbeat_path,
                                            [&] { return std::expected<std::string, std::string>(body); });
  // The test clock does not move between the two calls, so the timestamps are equal and the nonce
  // has to make the requests differ.
  auto second = prepare_signed_agent_request(app, record, heartbeat_path,
                                             [&] { return std::expected<std::string, std::string>(body); });
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto& request = first->request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, provider->origin() + "/api/agent/heartbeat");
  // Count and positions are both checked, so adding or reordering a header breaks this test.
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(request.headers[1].first, "x-agent-timestamp");
  EXPECT_EQ(request.headers[1].second, std::to_string(clock->now_ms()));
  EXPECT_EQ(request.headers[2].first, "x-agent-nonce");
  EXPECT_EQ(request.headers[2].second.size(), 32u);
  EXPECT_EQ(request.headers[3].first, "x-agent-signature");
  EXPECT_EQ(std::get<std::string>(request.body), body);
  EXPECT_NE(request.headers[2].second, second->request.headers[2].second) << "same millisecond, new nonce";
  // The text is rebuilt from the header values actually sent, as a receiver would do it. A
  // timestamp or nonce that differed from the signed one would fail the verification below.
  const std::string canonical = agent_canonical_text("/api/agent/heartbeat", request.headers[1].second,
                                                     request.headers[2].second, crypto::sha256_hex(body));
  EXPECT_TRUE(
      crypto::ed25519_verify(*hex_decode(rfc_public_hex), canonical, *base64_decode(request.headers[3].second)));

  // A wall clock at zero must stop the request with an error instead of signing a timestamp of 0.
  clock->set_wall_ms(0);
  EXPECT_EQ(prepare_signed_agent_request(app, record, heartbeat_path,
                                         [&] { return std::expected<std::string, std::string>(body); })
                .error(),
            "Horloge système invalide.");
}

}  // namespace
}  // namespace velmo::agent_test
