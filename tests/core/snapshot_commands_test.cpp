// The read-only commands the main window polls: the account, health, preferences, notice
// and update snapshots. Exact bytes at start and with values, member order, the poisoned
// locks, and the launch-at-login state answered in place of the stored one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "common/json.h"
#include "core/main_window.h"
#include "health/health_state.h"
#include "health/notification_center.h"
#include "platform/fake/autostart.h"
#include "core/dispatcher_fixture.h"
#include "updates/update_state.h"

namespace velmo::dispatcher_test {
namespace {

// The base fixture places no launch-at-login facility, and without one the preferences command
// answers an error, so this class adds an enabled fake.
class SnapshotCommandsTest : public DispatcherFixture {
 protected:
  SnapshotCommandsTest() {
    autostart->enabled = true;
    app.provide<platform::Autostart>(autostart);
  }

  // Turns an answer into one comparable string: a value becomes "<value> " followed by its JSON
  // text, an error becomes its bare text.
  std::string text_of(const std::string& command) { return describe(answer(command)); }

  // Replaces the whole profile, so a later call switches to another user. The notice list reads
  // the id at user.id and compares it with the owner of each notice.
  void sign_in_as(const std::string& user_id) {
    auto record = auth::auth_state(app).lock();
    record->signed_in = true;
    record->connected = true;
    record->profile = Json{{"user", {{"id", user_id}, {"name", "Marie"}}}};
  }

  // With the id alone this makes a local notice; a backend id makes it a provider notice, which is
  // listed for its owner only. The creation time is 1000 for each notice, so the order a test sees
  // comes from the position in the history and not from the time.
  void add_notice(const std::string& id, std::optional<std::string> backend_id = std::nullopt,
                  std::optional<std::string> owner = std::nullopt) {
    health::Notice notice;
    notice.id = id;
    notice.title = "Titre " + id;
    notice.section = "Accueil";
    notice.created_at_ms = 1000;
    notice.backend_id = std::move(backend_id);
    notice.owner_user_id = std::move(owner);
    // Appended: the history is newest first, so later calls add older notices.
    health::health_state(app).center.lock()->entries.push_back(std::move(notice));
  }

  // An error comes back as a single "error: ..." element, so a failing comparison shows its text
  // instead of reading a value that is not there.
  std::vector<std::string> listed_ids() {
    const auto list = answer("dudadu_notifications");
    std::vector<std::string> ids;
    if (!list) return {"error: " + list.error()};
    for (const auto& entry : *list) ids.push_back(entry["id"].get<std::string>());
    return ids;
  }

  // The App holds this same object, so a test can change the state or make reads fail after the
  // facility has been placed.
  std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
};

TEST_F(SnapshotCommandsTest, AnswersTheInitialStatesByteForByte) {
  // Neighbouring raw strings join into one text, so each case pins the member order, the nulls and
  // the absence of spaces. The autostart value of true is the state of the fake, set in the
  // constructor.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dudadu_auth_snapshot", R"({"signedIn":false,"connected":false,"pending":false,"error":null,"profile":null})"},
      {"dudadu_health_snapshot",
       R"({"simulation":null,"health":null,"deviceId":null,"connected":false,"lastSentAtMs":null,)"
       R"("nextRetryAtMs":null,"error":null,"trayAvailable":false,"notificationError":null,"alerts":[]})"},
      {"dudadu_preferences",
       R"({"version":1,"autostart":true,"assistanceNotifications":true,"healthNotifications":true,)"
       R"("updateNotifications":true,"informationNotifications":true,"automaticUpdates":true,)"
       R"("healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":300,)"
       R"("backupReminderSnoozedUntilMs":0})"},
      {"dudadu_notifications", "[]"},
      {"dudadu_update_snapshot", R"({"status":"","version":null,"lastCheckAtMs":null,"error":null})"},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(text_of(command), "<value> " + expected) << command;
    // Arguments are not read; an extra one changes nothing.
    EXPECT_EQ(describe(answer(command, {{"extra", 1}})), "<value> " + expected) << command;
  }
}

TEST_F(SnapshotCommandsTest, AnswersFilledStatesInTheirMemberOrder) {
  {
    // The inner block gives the lock back before the command below has to take it.
    auto record = auth::auth_state(app).lock();
    record->pending = true;
    record->error = "Connexion annulée.";
    // The profile goes out as the server sent it, its own member order included.
    record->profile = *parse_json_strict(R"({"zeta":1,"user":{"id":"u-1"},"alpha":[true]})");
    // The session is filled in to show that it stays out: the expected answer has no member for it
    // and the token appears nowhere.
    record->session = auth::Credential{"secret-token", "https://127.0.0.1:29300", 5, std::nullopt};
  }
  EXPECT_EQ(text_of("dudadu_auth_snapshot"),
            R"(<value> {"signedIn":false,"connected":false,"pending":true,"error":"Connexion annulée.",)"
            R"("profile":{"zeta":1,"user":{"id":"u-1"},"alpha":[true]}})");

  {
    auto status = health::health_state(app).status.lock();
    // Only the device name is set, so the expected text also fixes the defaults of the other
    // members: zero for plain numbers, an empty string for texts, null for optional values and 4
    // for the schema version.
    health::DeviceHealth snapshot;
    snapshot.device_name = "Mac";
    status->health = snapshot;
    status->device_id = "VR-1";
    status->connected = true;
    status->last_sent_at_ms = 1'700'000'000'000;
    status->next_retry_at_ms = 1'700'000'060'000;
    status->error = "Envoi refusé.";
    status->alerts = {health::Alert{"a1", "BACKUP_STALE", std::nullopt, "WARNING"}};
  }
  // The tray flag is not part of the status filled above; this call is what turns trayAvailable
  // from false to true in the answer.
  core::mark_tray_available(app);
  EXPECT_EQ(text_of("dudadu_health_snapshot"),
            R"(<value> {"simulation":null,"health":{"schemaVersion":4,"deviceName":"Mac","windowsVersion":"",)"
            R"("architecture":"","uptimeSeconds":0,"memoryTotalBytes":0,"memoryAvailableBytes":0,"collectedAtMs":0,)"
            R"("volumes":[],"unavailableVolumes":0,"backupConfigured":null,"backupStatus":"",)"
            R"("backupLastAttemptAtMs":null,"backupLastSuccessAtMs":null,"backupLastFailureAtMs":null,)"
            R"("backupBytesProcessed":null,"backupErrorCode":null,"protectionStatus":""},"deviceId":"VR-1",)"
            R"("connected":true,"lastSentAtMs":1700000000000,"nextRetryAtMs":1700000060000,"error":"Envoi refusé.",)"
            R"("trayAvailable":true,"notificationError":null,)"
            R"("alerts":[{"id":"a1","type":"BACKUP_STALE","volumeId":null,"severity":"WARNING"}]})");

  {
    auto record = updates::update_state(app).record.lock();
    record->status = "READY";
    record->version = "0.6.0";
    record->last_check_at_ms = 1'700'000'000'123;
    record->pending_update = updates::PendingUpdate{"0.6.0", "https://x/a.tar.gz", "sig", Json::object(), "bytes"};
  }
  // The pending archive never leaves the native side.
  EXPECT_EQ(text_of("dudadu_update_snapshot"),
            R"(<value> {"status":"READY","version":"0.6.0","lastCheckAtMs":1700000000123,"error":null})");
}

// The health state has separate locks for status, preferences and notices, so poisoning one must
// not silence the commands that read the others.
TEST_F(SnapshotCommandsTest, PoisonedLocksAnswerTheirOwnTextWhileTheOthersKeepWorking) {
  struct Case {
    std::string command;
    std::function<void()> poison;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"dudadu_auth_snapshot", [&] { auth::auth_state(app).poison_for_test(); }, "Connexion indisponible."},
      {"dudadu_health_snapshot", [&] { health::health_state(app).status.poison_for_test(); }, "Santé indisponible."},
      {"dudadu_preferences", [&] { health::health_state(app).preferences.poison_for_test(); },
       "Préférences indisponibles."},
      {"dudadu_notifications", [&] { health::health_state(app).center.poison_for_test(); },
       "Notifications indisponibles."},
      {"dudadu_update_snapshot", [&] { updates::update_state(app).record.poison_for_test(); },
       "Mises à jour indisponibles."},
  };
  // Poison is never lifted, so the order of the cases matters: each pass adds one broken lock and
  // then asks only the commands further down the list. With five cases that makes 4, 3, 2, 1 and 0
  // checks.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].poison();
    EXPECT_EQ(text_of(cases[i].command), cases[i].expected);
    // The commands whose lock is still sound answer values.
    for (std::size_t later = i + 1; later < cases.size(); ++later) {
      EXPECT_TRUE(answer(cases[later].command).has_value()) << cases[i].command << " then " << cases[later].command;
    }
  }
}

// Runs the four pairs of stored and actual state. With true stored and false actual, for example,
// the answer must say false while the stored preference still reads true afterwards.
TEST_F(SnapshotCommandsTest, PreferencesAnswerTheLaunchAtLoginStateAndLeaveTheStoredOneAlone) {
  for (const bool stored : {true, false}) {
    for (const bool actual : {true, false}) {
      // The guard is a temporary that ends with this statement, so the lock is free again when the
      // command runs.
      health::health_state(app).preferences.lock()->autostart = stored;
      autostart->enabled = actual;
      const auto answered = answer("dudadu_preferences");
      ASSERT_TRUE(answered.has_value()) << answered.error();
      EXPECT_EQ((*answered)["autostart"], actual);
      // Putting the actual state in place of the stored one must not disturb the member order:
      // version still comes first.
      EXPECT_EQ(answered->begin().key(), "version");
      EXPECT_EQ(health::health_state(app).preferences.lock()->autostart, stored);
    }
  }

  // A state that cannot be read makes the whole command answer an error; it does not fall back to
  // the stored preference.
  autostart->fail_reads = true;
  EXPECT_EQ(text_of("dudadu_preferences"), "Démarrage automatique XDG indisponible.");
}

// Derives from the base fixture directly, because SnapshotCommandsTest would place the fake
// facility before the test body starts.
class SnapshotWithoutAutostartTest : public DispatcherFixture {};

TEST_F(SnapshotWithoutAutostartTest, PreferencesAnswerTheFacilityTextWhenNoFacilityIsPlaced) {
  EXPECT_EQ(describe(answer("dudadu_preferences")), "Démarrage automatique XDG indisponible.");
}

// Local notices are listed for everyone, signed in or not. A provider notice needs an owner equal
// to the signed-in id, so "no-owner", which has a backend id but no owner, is never listed here.
TEST_F(SnapshotCommandsTest, NoticesListOnlyWhatTheSignedInUserMaySeeNewestFirst) {
  add_notice("local-new");
  add_notice("mine", "b-1", "user-42");
  add_notice("other-user", "b-2", "user-7");
  add_notice("no-owner", "b-3");
  add_notice("local-old");

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"local-new", "local-old"}));
  sign_in_as("user-42");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"local-new", "mine", "local-old"}));
  sign_in_as("user-4");  // a prefix of the owner is someone else
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"local-new", "local-old"}));
  // A numeric user id is no id: provider notices stay hidden.
  auth::auth_state(app).lock()->profile = Json{{"user", {{"id", 42}}}};
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"local-new", "local-old"}));

  sign_in_as("user-42");
  const auto list = answer("dudadu_notifications");
  ASSERT_TRUE(list.has_value()) << list.error();
  // With user-42 signed in the list is local-new, mine, local-old, so index 1 is the provider
  // notice, the one whose backend and owner members are filled.
  EXPECT_EQ(to_json_text((*list)[1]),
            R"({"id":"mine","title":"Titre mine","message":"","backendId":"b-1","ownerUserId":"user-42",)"
            R"("readSynced":false,"section":"Accueil","createdAtMs":1000,"read":false})");
}

// The history keeps all 60 entries and the answer takes the first 50, n0 to n49; n50 to n59, the
// oldest, are left out.
TEST_F(SnapshotCommandsTest, NoticesAnswerAtMostFifty) {
  for (int i = 0; i < 60; ++i) add_notice("n" + std::to_string(i));
  const auto ids = listed_ids();
  // Fatal on a mismatch, because front and back may not be called on an empty list.
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "n0");
  EXPECT_EQ(ids.back(), "n49");
}

TEST_F(SnapshotCommandsTest, TheBackgroundNoticeAppearsInTheList) {
  // The fake clock stands still from here on. The second call therefore falls inside the cooldown
  // begun by the first and adds nothing, and createdAtMs can be compared exactly.
  clock->set_wall_ms(1'700'000'000'000);
  health::send_notification(app, "BACKGROUND", "background-first", 31'536'000);
  health::send_notification(app, "BACKGROUND", "background-first", 31'536'000);  // cooling down

  const auto list = answer("dudadu_notifications");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Json& notice = (*list)[0];
  // The id is generated, so the test fixes its length and not its characters.
  EXPECT_EQ(notice["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(notice["title"], "Mon Velmo continue de fonctionner en arrière-plan.");
  EXPECT_EQ(notice["section"], "Accueil");
  EXPECT_EQ(notice["createdAtMs"], 1'700'000'000'000u);
  // Without a backend id and an owner the notice counts as local, which is why it is listed
  // although nobody is signed in.
  EXPECT_TRUE(notice["backendId"].is_null());
  EXPECT_TRUE(notice["ownerUserId"].is_null());
  EXPECT_EQ(notice["read"], false);
}

}  // namespace
}  // namespace velmo::dispatcher_test
