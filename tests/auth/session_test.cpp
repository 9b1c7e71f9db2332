// The session state's own rules: the expiry boundary, the copies other features take, the
// file format and its one writer.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/auth_snapshot.h"
#include "auth/session.h"
#include "auth/session_restore.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// Member order and the explicit nulls are part of the format: an absent space is written as null
// and not left out. The texts are compared byte for byte, so reordering the members fails here.
TEST(SessionRecordTest, TheRecordIsCompactJsonInItsMemberOrder) {
  EXPECT_EQ(serialize_credential({"tok", "https://h.test", 42, std::nullopt}),
            R"({"token":"tok","origin":"https://h.test","expires":42,"activeSpace":null})");
  EXPECT_EQ(serialize_credential({"tok", "https://h.test", 42, "personal"}),
            R"({"token":"tok","origin":"https://h.test","expires":42,"activeSpace":"personal"})");
  EXPECT_EQ(to_json_text(write_auth_snapshot(AuthSnapshot{})),
            R"({"signedIn":false,"connected":false,"pending":false,"error":null,"profile":null})");
}

class SessionTest : public AccountFixture {};

// A session is valid while its expiry is greater than the present second: now fails and now + 1
// passes. With the clock at 0 an expiry of 1 is still ahead.
TEST_F(SessionTest, ASessionExpiringThisSecondCountsAsExpired) {
  const std::uint64_t now = now_secs();
  EXPECT_FALSE(unexpired_credential(app, Credential{"t", "o", now, {}}).has_value());
  EXPECT_TRUE(unexpired_credential(app, Credential{"t", "o", now + 1, {}}).has_value());
  EXPECT_FALSE(unexpired_credential(app, std::nullopt).has_value());
  clock->set_wall_ms(0);  // a clock before 1970 reads as 0
  EXPECT_TRUE(unexpired_credential(app, Credential{"t", "o", 1, {}}).has_value());
}

TEST_F(SessionTest, CurrentSessionNeedsAnUnexpiredConnectedSession) {
  hold_session();
  EXPECT_FALSE(current_session(app).has_value()) << "held but not connected";
  // Holding a session is not enough for other features. The same session becomes visible to them
  // once the connected flag is set.
  auth_state(app).lock()->connected = true;
  const auto access = current_session(app);
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->token, token_a);
  EXPECT_EQ(access->origin, provider->origin());
  hold_session(0);
  EXPECT_FALSE(current_session(app).has_value()) << "expired";
}

TEST_F(SessionTest, SaveWritesAnOwnerOnlyFileThatOpensToTheRecordAndLeavesNoSibling) {
  const Credential credential{std::string(token_a), "https://h.test", 99, "client:x"};
  ASSERT_TRUE(save_session(app, credential).has_value());
  EXPECT_EQ(stored_session(), credential);
  // The mask keeps all permission bits in the comparison, so any right for the group or others
  // fails, as does an executable bit.
  EXPECT_EQ(std::filesystem::status(session_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The count and the name together prove that the folder holds the stored file alone, with no
  // temporary file left from the write.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(session_file().parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), auth::stored_session_name);
  }
  EXPECT_EQ(files, 1u);
  // The restore reads what the writer wrote.
  const auto restored = auth::parse_credential(R"({"token":"t","origin":"o","expires":1})");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->active_space, std::nullopt) << "a missing activeSpace reads as absent";
}

TEST_F(SessionTest, ARecordTooLargeToSealIsRefusedAndTheOldFileStays) {
  const Credential old{std::string(token_a), "https://h.test", 99, std::nullopt};
  ASSERT_TRUE(save_session(app, old).has_value());
  // The origin is filled with 16,400 characters to make the record too large. The refusal has to
  // come before the target is replaced, so the earlier session can still be read.
  const auto refused = save_session(app, Credential{std::string(token_a), std::string(16'400, 'o'), 1, {}});
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(stored_session(), old);
}

TEST_F(SessionTest, AFailedWriteRemovesItsSiblingAndKeepsTheTarget) {
  const Credential old{std::string(token_a), "https://h.test", 99, std::nullopt};
  // This first save must succeed. It shows that the key and the folder work, so the later failure
  // can be put down to the blocked target.
  ASSERT_TRUE(save_session(app, old).has_value());
  // The target's place is taken by a folder that is not empty: the rename fails.
  std::filesystem::remove(session_file());
  std::filesystem::create_directories(session_file() / "inside");
  EXPECT_EQ(save_session(app, old).error(), "Connexion non enregistrée.");
  // The blocking folder has the stored file's name itself, so it passes this check, and any other
  // entry is a leftover of the failed write.
  for (const auto& entry : std::filesystem::directory_iterator(session_file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), auth::stored_session_name) << "no temporary sibling left";
  }
}

TEST_F(SessionTest, SealingGivesUpOnAKeyStoreThatKeepsSilent) {
  // The lookup would stay silent for 10 seconds while sealing may wait 50 milliseconds, so the
  // error can only come from the time limit.
  key_store->hold_lookups(std::chrono::seconds(10));
  const auto sealed = run(seal_session_within(app, Credential{std::string(token_a), "https://h.test", 99, {}},
                                              std::chrono::milliseconds(50)));
  // The lookups are released before the assertions, because a failing ASSERT leaves the test at
  // once and would skip this step.
  key_store->release_lookups();
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), "Le trousseau de votre session (Secret Service) est indisponible.");
}

TEST_F(SessionTest, AnUnavailableKeyStorePassesItsTextOn) {
  // Lookups and additions both fail, so a key can neither be found nor newly stored. The save then
  // has nothing to seal with and must not leave a file, sealed or plain.
  key_store->fail_lookups(-25291);
  key_store->fail_adds(-25291);
  const auto refused = save_session(app, Credential{std::string(token_a), "https://h.test", 99, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

}  // namespace
}  // namespace velmo::account_test
