/*
 * Checks the sealing of small secrets into AES-256-GCM blocks under one 32-byte key kept in a key
 * store, and the writing of such a block to an identity file. Sealing and opening both check their
 * input first, then fetch the key, creating it if the store has none, and only then run the
 * cipher, so the expected error tells which stage refused. The identity tests add the file stage:
 * a temporary name beside the target, then a rename over it. Most tests use an in-memory store
 * that can be made to fail and counts its calls; the last two talk to the Secret Service and skip
 * themselves outside a private keyring.
 */
#include "core/protected_block.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "support/storage_fixture.h"
#include "platform/fake/memory_key_store.h"
#include "platform/linux/secret_key_store.h"

namespace velmo::core {
namespace {

using platform::MemoryKeyStore;
using testing::TempFolder;

// These texts are compared in full, accents and typographic apostrophes included, so a reworded
// message in the implementation must be changed here too.
constexpr std::string_view bad_plaintext = "Bloc de clé invalide.";
constexpr std::string_view bad_block = "Bloc protégé invalide.";
// Expected whenever the cipher rejects a well-formed block, whether its bytes were changed or the
// key is no longer the one that sealed it.
constexpr std::string_view tag_mismatch =
    "La protection de cette identité par le trousseau de votre session est indisponible.";
constexpr std::string_view bad_key = "Clé du trousseau de votre session (Secret Service) invalide.";
constexpr std::string_view store_unavailable = "Le trousseau de votre session (Secret Service) est indisponible.";
constexpr std::string_view key_refused =
    "Le trousseau de votre session (Secret Service) a refusé la clé de protection.";

// Reads the key straight from the fake store under the names the implementation uses, so a test
// can compare it with what protection_key or a seal produced.
std::optional<std::string> stored_key(const MemoryKeyStore& store) {
  const ProtectionKeyQuery query = protection_key_query();
  return store.item(query.service, query.account);
}

TEST(ProtectedBlock, KeyItemIsTheBundleIdentifiersAccount) {
  const ProtectionKeyQuery query = protection_key_query();
  // Both names locate the key. With either one changed, the lookup would miss the existing item, a
  // new key would be made and blocks sealed earlier would stop opening.
  EXPECT_EQ(query.service, "fr.velmo.dudadu");
  EXPECT_EQ(query.account, "duivmpywqm-jrztuu");
}

TEST(ProtectedBlock, RoundTripsAtBothEndsOfTheRange) {
  struct Case {
    std::size_t plaintext_bytes;
    std::size_t block_bytes;
  };
  // The block is 32 bytes longer than its plaintext: 4 of magic, 12 of nonce and 16 of tag. So 1
  // byte gives 33, and the largest accepted plaintext, 16,384 bytes, gives 16,416.
  for (const Case c : {Case{1, 33}, Case{16'384, 16'416}}) {
    MemoryKeyStore store;
    const std::string plaintext = crypto::random_bytes(c.plaintext_bytes).value();
    const auto block = protect_block(store, plaintext);
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(block->size(), c.block_bytes);
    EXPECT_TRUE(block->starts_with("VPB1"));
    const auto opened = unprotect_block(store, *block);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plaintext);
    EXPECT_EQ(stored_key(store)->size(), 32u) << "the first seal creates the key";
  }
}

TEST(ProtectedBlock, BlockLayoutIsMagicNonceCiphertextTag) {
  MemoryKeyStore store;
  const auto block = protect_block(store, "secret");
  ASSERT_TRUE(block);
  const std::string key = stored_key(store).value();
  // Opens the block by hand, without unprotect_block, so that a layout change made on both sides
  // at once still fails. For the 6 bytes of "secret" the parts are magic 0 to 3, nonce 4 to 15,
  // ciphertext 16 to 21 and tag 22 to 37.
  const auto opened = crypto::aes256gcm_open(key, block->substr(4, 12), block->substr(16, 6), block->substr(22, 16));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret");
}

TEST(ProtectedBlock, RefusesPlaintextOutsideTheRangeWithoutTouchingTheStore) {
  // The sizes just outside the accepted range of 1 to 16,384 bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{16'385}}) {
    MemoryKeyStore store;
    const auto block = protect_block(store, std::string(size, 'x'));
    ASSERT_FALSE(block) << size;
    EXPECT_EQ(block.error(), bad_plaintext);
    // No lookup means the size check comes before the key is fetched, so a refused call cannot
    // create a key as a side effect.
    EXPECT_EQ(store.lookups(), 0);
  }
}

TEST(ProtectedBlock, RefusesMalformedBlocksWithoutConsultingTheStore) {
  // Each entry breaks the format before any cryptography is needed. The first is one byte short of
  // the 32 that magic, nonce and tag take up; the third has an acceptable length of 44 bytes, so
  // its magic alone is at fault.
  const std::vector<std::string> blocks = {
      "VPB1" + std::string(27, 'a'),      // 31 bytes
      "VPB1" + std::string(16'445, 'a'),  // 16,449 bytes
      "VPB2" + std::string(40, 'a'),      // another magic
      "",
  };
  for (const std::string& block : blocks) {
    MemoryKeyStore store;
    const auto opened = unprotect_block(store, block);
    ASSERT_FALSE(opened) << block.size();
    EXPECT_EQ(opened.error(), bad_block);
    EXPECT_EQ(store.lookups(), 0);
  }
}

// Opening is more lenient than sealing: protect_block refuses an empty plaintext, yet a block with
// no ciphertext and a valid tag opens to an empty string. Such a block therefore has to be
// assembled by hand here.
TEST(ProtectedBlock, ThirtyTwoByteBlockOpensToNothing) {
  MemoryKeyStore store;
  ASSERT_TRUE(protect_block(store, "x"));  // creates the key
  const std::string key = stored_key(store).value();
  const std::string nonce(12, '\x07');
  const auto sealed = crypto::aes256gcm_seal(key, nonce, "");
  ASSERT_TRUE(sealed);
  // With no ciphertext between them, nonce and tag follow the magic directly: 4 + 12 + 16 = 32
  // bytes, the shortest length that passes the format check.
  const std::string block = "VPB1" + nonce + sealed->tag;
  ASSERT_EQ(block.size(), 32u);
  const auto opened = unprotect_block(store, block);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());
}

TEST(ProtectedBlock, AnyChangedByteOfNonceCiphertextOrTagIsRefused) {
  MemoryKeyStore store;
  const auto block = protect_block(store, "the session record");
  ASSERT_TRUE(block);
  const std::size_t last = block->size() - 1;
  // The offsets are the edges of each part. The 18-byte text makes a 50-byte block, so last is 49:
  // the nonce spans 4 to 15, the ciphertext 16 to 33 (last - 16) and the tag 34 (last - 15) to 49.
  // The magic is left out because damage there is a format error with another text.
  for (const std::size_t offset : {std::size_t{4}, std::size_t{15}, std::size_t{16}, last - 16, last - 15, last}) {
    std::string damaged = *block;
    // Flipping one bit guarantees a different byte, which writing a fixed value would not.
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    const auto opened = unprotect_block(store, damaged);
    ASSERT_FALSE(opened) << "offset " << offset;
    EXPECT_EQ(opened.error(), tag_mismatch);
  }
}

TEST(ProtectedBlock, SealingTwiceGivesDifferentBlocksThatBothOpen) {
  MemoryKeyStore store;
  const auto first = protect_block(store, "same text");
  const auto second = protect_block(store, "same text");
  ASSERT_TRUE(first && second);
  // Both seals use the same key and text, so the blocks can differ only through a new nonce for
  // each seal. Reusing a nonce under one key would break the protection GCM gives.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(unprotect_block(store, *first).value(), "same text");
  EXPECT_EQ(unprotect_block(store, *second).value(), "same text");
}

TEST(ProtectedBlock, KeyItemOfWrongLengthIsNeverRepaired) {
  MemoryKeyStore store;
  const ProtectionKeyQuery query = protection_key_query();
  // A 16-byte item is present but is not a usable 32-byte key. Replacing it could destroy
  // something still needed, so it must be reported and left as it is.
  store.put(query.service, query.account, std::string(16, 'k'));
  // The right magic and a valid length get this block past the format check, so the call reaches
  // the key; the contents do not matter.
  const std::string some_block = "VPB1" + std::string(40, 'a');
  // The second round shows that a failed call did not quietly repair the item for the next one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(protect_block(store, "x").error(), bad_key);
    EXPECT_EQ(unprotect_block(store, some_block).error(), bad_key);
  }
  EXPECT_EQ(stored_key(store), std::string(16, 'k'));
  EXPECT_EQ(store.adds() + store.updates(), 0);
}

TEST(ProtectedBlock, KeyStoreFailuresAnswerTheirTexts) {
  // Each arrange function prepares a fresh store, and the same text is then expected from sealing
  // and from opening.
  struct Case {
    const char* name;
    void (*arrange)(MemoryKeyStore&);
    std::string_view text;
  };
  const Case cases[] = {
      {"lookup fails", [](MemoryKeyStore& s) { s.fail_lookups(-25308); }, store_unavailable},
      {"item without data",
       [](MemoryKeyStore& s) {
         // The item has a valid length, so the failure can come only from the missing data and not
         // from the length check.
         s.put(protection_key_query().service, protection_key_query().account, std::string(32, 'k'));
         s.answer_without_data(true);
       },
       store_unavailable},
      {"add refused", [](MemoryKeyStore& s) { s.fail_adds(-61); }, key_refused},
  };
  for (const Case& c : cases) {
    MemoryKeyStore store;
    c.arrange(store);
    EXPECT_EQ(protect_block(store, "x").error(), c.text) << c.name;
    EXPECT_EQ(unprotect_block(store, "VPB1" + std::string(40, 'a')).error(), c.text) << c.name;
  }
}

TEST(ProtectedBlock, DeletedKeyBreaksOldBlocksAndNewOnesWork) {
  MemoryKeyStore store;
  const auto old_block = protect_block(store, "before");
  ASSERT_TRUE(old_block);
  const ProtectionKeyQuery query = protection_key_query();
  store.erase(query.service, query.account);
  // A missing key is not an error of its own: opening creates a new key, and the old block then
  // fails its tag check under it.
  EXPECT_EQ(unprotect_block(store, *old_block).error(), tag_mismatch);
  const auto new_block = protect_block(store, "after");
  ASSERT_TRUE(new_block);
  EXPECT_EQ(unprotect_block(store, *new_block).value(), "after");
}

// A store in which another process creates the key between our lookup and our add.
class RacingKeyStore final : public platform::KeyStore {
 public:
  platform::KeyStoreFind find(std::string_view service, std::string_view account) override {
    return inner.find(service, account);
  }
  platform::KeyStoreAdd add(std::string_view service, std::string_view account, std::string_view secret) override {
    // The caller's lookup has already found nothing when this item appears, so the add that
    // follows meets an occupied place. That reproduces the race without threads or timing.
    inner.put(service, account, their_key);
    return inner.add(service, account, secret);
  }
  platform::KeyStoreUpdate update(std::string_view service, std::string_view account,
                                  std::string_view secret) override {
    return inner.update(service, account, secret);
  }
  MemoryKeyStore inner;
  std::string their_key = std::string(32, 'T');
};

TEST(ProtectedBlock, KeyCreatedMeanwhileElsewhereIsUsedNotReplaced) {
  RacingKeyStore store;
  const auto key = protection_key(store);
  ASSERT_TRUE(key) << key.error();
  // The key that got there first must win. Returning our own key instead would seal blocks that
  // nobody could open later, as it was not the one stored.
  EXPECT_EQ(*key, store.their_key);
  EXPECT_EQ(stored_key(store.inner), store.their_key);
  EXPECT_EQ(store.inner.updates(), 0);
}

TEST(ProtectedBlock, ConcurrentFirstSealsShareOneKey) {
  MemoryKeyStore store;
  store.set_lookup_delay(std::chrono::milliseconds(20));  // all eight find no key at once
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> blocks(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // A failed seal becomes an empty string, which the main thread reports after the join.
    threads.emplace_back([&, i] { blocks[i] = protect_block(store, "text " + std::to_string(i)).value_or(""); });
  }
  for (std::thread& thread : threads) thread.join();
  store.set_lookup_delay(std::chrono::milliseconds(0));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_FALSE(blocks[i].empty()) << i;
    // Opening every block with the one stored key proves that no thread sealed under a key of its
    // own that lost the race.
    const auto opened = unprotect_block(store, blocks[i]);
    ASSERT_TRUE(opened) << i << ": " << opened.error();
    EXPECT_EQ(*opened, "text " + std::to_string(i));
  }
  EXPECT_EQ(store.adds(), 1);
  EXPECT_EQ(store.updates(), 0);
}

TEST(ProtectedBlock, TemporaryPathReplacesTheExtension) {
  const std::string hex(32, 'a');
  // The extension is dropped, not kept before the suffix; a name without one, as in the next case,
  // just gets the suffix added. The folder stays the same, so the later rename does not cross file
  // systems.
  EXPECT_EQ(protected_temporary_path("/d/agent-ed25519.dpapi", hex), "/d/agent-ed25519.tmp-" + hex);
  EXPECT_EQ(protected_temporary_path("/d/device-key", hex), "/d/device-key.tmp-" + hex);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // The order of directory entries is unspecified, so callers should compare the whole list only
  // when they expect at most one name.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(ProtectedIdentity, StoresAnOwnerOnlyBlockAndLeavesNoTemporaryFile) {
  TempFolder folder;
  MemoryKeyStore store;
  const std::filesystem::path target = folder.path() / "agent-ed25519.dpapi";
  // The old file is made readable by others so that the 0600 checked below must come from the new
  // file and not from the one it replaces.
  testing::write_bytes(target, "old content");
  ::chmod(target.c_str(), 0644);
  const std::string seed = crypto::random_bytes(32).value();

  const auto stored = store_protected_identity(store, target, seed);
  ASSERT_TRUE(stored) << stored.error();
  const std::string block = testing::read_bytes(target);
  // A 32-byte seed plus the 32 bytes of magic, nonce and tag.
  EXPECT_EQ(block.size(), 64u);
  EXPECT_EQ(unprotect_block(store, block).value(), seed);
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"agent-ed25519.dpapi"});
}

TEST(ProtectedIdentity, WriteFailureLeavesTheTargetAlone) {
  TempFolder folder;
  MemoryKeyStore store;
  // The parent folder does not exist, so the temporary file cannot be created; the last check
  // shows that storing does not create the folder either.
  const std::filesystem::path target = folder.path() / "gone" / "agent-ed25519.dpapi";
  const auto stored = store_protected_identity(store, target, std::string(32, 's'));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Impossible de protéger l’identité locale.");
  EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
}

TEST(ProtectedIdentity, ReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempFolder folder;
  MemoryKeyStore store;
  const std::filesystem::path target = folder.path() / "agent-ed25519.dpapi";
  testing::write_bytes(target, "old content");
  ::chmod(folder.path().c_str(), 0500);
  // With mode 0500 the folder can be read and entered but takes no new entries, so the write fails
  // before the target is touched. The mode is put back before the first ASSERT, which could
  // otherwise leave the test with the folder still locked.
  const auto stored = store_protected_identity(store, target, std::string(32, 's'));
  ::chmod(folder.path().c_str(), 0700);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Impossible de protéger l’identité locale.");
  EXPECT_EQ(testing::read_bytes(target), "old content");
  EXPECT_EQ(names_in(folder.path()).size(), 1u);
}

TEST(ProtectedIdentity, RenameFailureRemovesTheTemporaryFile) {
  TempFolder folder;
  MemoryKeyStore store;
  const std::filesystem::path target = folder.path() / "agent-ed25519.dpapi";
  std::filesystem::create_directories(target / "in-the-way");  // a folder cannot be replaced by a file
  const auto stored = store_protected_identity(store, target, std::string(32, 's'));
  ASSERT_FALSE(stored);
  // The block was written and only the rename failed, hence a different text from the write
  // failures above.
  EXPECT_EQ(stored.error(), "Impossible de conserver l’identité protégée.");
  // The one remaining name is the folder that stood in the way, so the temporary file was cleaned
  // up.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"agent-ed25519.dpapi"});
  EXPECT_TRUE(std::filesystem::is_directory(target / "in-the-way"));
}

TEST(ProtectedIdentity, KeyStoreFailureWritesNothing) {
  TempFolder folder;
  MemoryKeyStore store;
  store.fail_lookups(-25308);
  const auto stored = store_protected_identity(store, folder.path() / "agent-ed25519.dpapi", std::string(32, 's'));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), store_unavailable);
  // The key is fetched and the block sealed before any file is made, so a store failure leaves
  // nothing behind.
  EXPECT_TRUE(names_in(folder.path()).empty());
}

// The real Secret Service, in the private session bus and keyring that the ctest entry
// "core.secret_service_key_store" starts; never the developer's own keyring.
class SecretServiceKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELMO_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "runs only inside with_private_keyring.sh (no private Secret Service here)";
    }
  }
  void TearDown() override { store.remove(service, account); }

  platform::SecretServiceKeyStore store;
  // Differs from the service that protection_key_query names, so the raw store test does not touch
  // the protection key even though the account is the same.
  const std::string service = "fr.velmo.dudadu.test";
  const std::string account = "duivmpywqm-jrztuu";
};

TEST_F(SecretServiceKeyStoreTest, StoresRawBytesAndNeverOverwritesOnAdd) {
  using platform::KeyStoreAdd;
  using platform::KeyStoreFind;
  EXPECT_EQ(store.find(service, account).outcome, KeyStoreFind::Outcome::NotFound);
  EXPECT_EQ(store.find(service, account).status, platform::key_store_item_not_found);

  std::string first = crypto::random_bytes(32).value();
  // A zero byte would cut the secret short if it were handled as a C string, and 0xff never occurs
  // in valid UTF-8, so the pair shows that the store keeps bytes and not text.
  first[0] = '\0';
  first[31] = '\xff';
  ASSERT_EQ(store.add(service, account, first).outcome, KeyStoreAdd::Outcome::Ok);
  // A different secret, so the lookup below can tell whether the refused add still overwrote the
  // first one.
  const KeyStoreAdd again = store.add(service, account, std::string(32, 'z'));
  EXPECT_EQ(again.outcome, KeyStoreAdd::Outcome::Duplicate);
  EXPECT_EQ(again.status, platform::key_store_duplicate_item);

  const KeyStoreFind found = store.find(service, account);
  ASSERT_EQ(found.outcome, KeyStoreFind::Outcome::Found);
  EXPECT_EQ(found.data, first);

  EXPECT_EQ(store.update(service, account, std::string(32, 'u')).outcome, platform::KeyStoreUpdate::Outcome::Ok);
  EXPECT_EQ(store.find(service, account).data, std::string(32, 'u'));
  // The account is part of the match: the same service with another account finds nothing.
  EXPECT_EQ(store.find(service, "another-account").outcome, KeyStoreFind::Outcome::NotFound);
}

TEST_F(SecretServiceKeyStoreTest, ProtectsBlocksUnderTheBundleItem) {
  const ProtectionKeyQuery query = protection_key_query();
  const auto block = protect_block(store, "session record");
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(unprotect_block(store, *block).value(), "session record");
  const auto item = store.find(query.service, query.account);
  ASSERT_TRUE(item.data);
  EXPECT_EQ(item.data->size(), 32u);
  // This item lies outside what TearDown removes, so the test deletes it itself, here also to make
  // the sealed block unreadable.
  store.remove(query.service, query.account);
  EXPECT_EQ(unprotect_block(store, *block).error(), tag_mismatch);
  // The failed opening above created a new key in place of the deleted one, so the item has to be
  // removed a second time.
  store.remove(query.service, query.account);
}

}  // namespace
}  // namespace velmo::core
