// The preferences: the first start's login choice, the start-up load's refusals, the
// bounds, the account check of the page's save, and login start put back when the file
// cannot be written.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "health/care_fixture.h"
#include "common/files.h"
#include "health/care_snapshots.h"
#include "health/health_load.h"
#include "health/health_state.h"
#include "health/notification_center.h"
#include "health/preference_commands.h"
#include "health/preferences.h"
#include "provider/account_service.h"

namespace velmo::health {
namespace {

// Checks how the preferences are loaded at start, validated, saved from the page and kept in step
// with the real login start. start() plays a new start by putting the defaults back in memory and
// loading the file; set() sends a record through the page's command, which may need a connected
// account. The cases compare the copy in memory, the file, the login start switch, the journal and
// a generation number that goes up with each successful save from the page. This text is exactly
// what a first start writes, and the faulty files are made by altering it.
constexpr std::string_view first_on =
    R"({"version":1,"autostart":true,"assistanceNotifications":true,"healthNotifications":true,)"
    R"("updateNotifications":true,"informationNotifications":true,"automaticUpdates":true,)"
    R"("healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":300,)"
    R"("backupReminderSnoozedUntilMs":0})";

class PreferencesTest : public care_test::CareFixture {
 protected:
  std::filesystem::path file() { return data_folder() / "dudadu-preferences.json"; }
  std::filesystem::path marker() { return data_folder() / "dudadu-first-start-autostart"; }
  void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::filesystem::path& path) { return read_file_capped(path, 1 << 20).value_or("<none>"); }
  // A copy, so a test can change it without touching what the application holds.
  Preferences stored() { return *health_state(app).preferences.lock(); }
  // A fresh start: defaults in memory, then the load.
  std::expected<void, std::string> start() {
    *health_state(app).preferences.lock() = Preferences{};
    return load_health_state(app);
  }
  // The arguments and the context are named so that they last until run() has carried the command
  // to its answer.
  core::CommandAnswer set(const Json& preferences) {
    const Json args = Json{{"preferences", preferences}};
    const core::CommandContext context{app, "dudadu_set_preferences", args, "main"};
    return run(dudadu_set_preferences(context));
  }
  // Starts from the stored preferences, so a record differs from them in just the fields the
  // change touches. That matters because the account check depends on what has changed.
  Json record(std::function<void(Preferences&)> change) {
    Preferences p = stored();
    change(p);
    return preferences_to_json(p);
  }
};

TEST_F(PreferencesTest, FirstStartChoosesLoginStart) {
  struct Case {
    std::string what;
    std::optional<std::string> marker;
    bool switch_given;
    bool expected;
  };
  // Login start is on unless something turns it off. The marker does so when it is exactly "0",
  // with or without a line feed, so "00" and an empty marker leave it on. The switch turns it off
  // even against a marker "1".
  const Case cases[] = {
      {"nothing", std::nullopt, false, true},
      {"marker 0", "0", false, false},
      {"marker 0 and a line feed", "0\n", false, false},
      {"marker 00", "00", false, true},
      {"marker 1", "1", false, true},
      {"empty marker", "", false, true},
      {"--no-autostart", std::nullopt, true, false},
      {"marker 1 and the switch", "1", true, false},
  };
  for (const Case& c : cases) {
    // The choice is made while no preferences file exists, and each case writes one, so it has to
    // go before the next.
    std::filesystem::remove(file());
    std::filesystem::remove(marker());
    if (c.marker) write(marker(), *c.marker);
    launched_with(c.switch_given ? std::vector<std::string>{"/opt/velmo/Velmo-Dudadu", "--no-autostart"}
                                 : std::vector<std::string>{"/opt/velmo/Velmo-Dudadu"});
    // Set to the opposite of what is expected, so the check passes only if the load really changed
    // the login start.
    autostart->enabled = !c.expected;
    ASSERT_TRUE(start()) << c.what;
    EXPECT_EQ(autostart->enabled, c.expected) << c.what;
    EXPECT_EQ(stored().autostart, c.expected) << c.what;
    // A missing or unreadable file becomes a JSON null here, which equals neither true nor false
    // and so fails the check.
    EXPECT_EQ(parse_json_strict(read(file())).value_or(Json())["autostart"], c.expected) << c.what;
  }
  EXPECT_TRUE(journal_lines().empty()) << "the first start records nothing";
  EXPECT_EQ(health_state(app).preferences_generation.load(), 0u);

  std::filesystem::remove(file());
  std::filesystem::remove(marker());
  launched_with({"/opt/velmo/Velmo-Dudadu"});
  ASSERT_TRUE(start());
  EXPECT_EQ(read(file()), first_on);

  // Once the file exists the marker and the switch are ignored, and login start is not touched.
  write(marker(), "0");
  launched_with({"/opt/velmo/Velmo-Dudadu", "--no-autostart"});
  autostart->enabled = false;
  ASSERT_TRUE(start());
  EXPECT_TRUE(stored().autostart) << "the stored value stays, whatever the real state";
  EXPECT_FALSE(autostart->enabled);
}

TEST_F(PreferencesTest, StartUpLoadRefusals) {
  std::string valid(first_on);
  // Trailing spaces are valid JSON, so the file differs from a good one in size alone: 65,536
  // bytes pass, and the first case below has one more.
  write(file(), valid + std::string(65'536 - valid.size(), ' '));
  EXPECT_TRUE(start()) << "65,536 bytes are read";

  // Two kinds of refusal, told apart by their text. The first five cannot be read as a record: too
  // large, members missing, one unknown, one repeated even with the same value, or an array in
  // place of the object. The last two read well but put the interval just outside 60 to 3,600.
  // Cutting the final character removes the closing brace so that a member can be added.
  const std::pair<std::string, std::string> cases[] = {
      {valid + std::string(65'537 - valid.size(), ' '), "Préférences locales illisibles ; partage suspendu."},
      {"{}", "Préférences locales illisibles ; partage suspendu."},
      {valid.substr(0, valid.size() - 1) + R"(,"colour":1})", "Préférences locales illisibles ; partage suspendu."},
      {valid.substr(0, valid.size() - 1) + R"(,"version":1})", "Préférences locales illisibles ; partage suspendu."},
      {R"([1,true,true,true,true,true,true,true,true,300,0])", "Préférences locales illisibles ; partage suspendu."},
      {std::string(first_on).replace(valid.find("300"), 3, "59"), "Préférences invalides."},
      {std::string(first_on).replace(valid.find("300"), 3, "3601"), "Préférences invalides."},
  };
  for (const auto& [text, error] : cases) {
    write(file(), text);
    const auto loaded = start();
    ASSERT_FALSE(loaded) << text.substr(0, 80);
    EXPECT_EQ(loaded.error(), error);
  }

  write(file(), R"({"version":1,"autostart":false,"healthSharingEnabled":false,"notificationsEnabled":true,)"
                R"("collectionIntervalSeconds":60,"backupReminderSnoozedUntilMs":0})");
  ASSERT_TRUE(start()) << "the five optional switches may be missing";
  EXPECT_TRUE(stored().automatic_updates);
  EXPECT_FALSE(stored().health_sharing_enabled);
}

TEST_F(PreferencesTest, ARefusedPreferencesFileStillLoadsTheNoticesAndTheLastSnapshot) {
  const std::uint64_t now = clock->now_ms();
  DeviceHealth last;
  last.device_name = "Poste";
  last.collected_at_ms = now - 60'000;
  // The cooldown is one second old, far from its week, so it must still hold back the same
  // provider notice once loaded.
  const std::string notices = R"({"entries":[{"id":"n-1","title":"Ancienne","section":"Accueil","createdAtMs":1,)"
                              R"("read":false,"backendId":"b-1","ownerUserId":"u-1"}],"cooldowns":{"backend:b-1":)" +
                              std::to_string(now - 1'000) + "}}";
  const std::string valid(first_on);
  const std::pair<std::string, std::string> cases[] = {
      {valid + std::string(65'537 - valid.size(), ' '), "Préférences locales illisibles ; partage suspendu."},
      {valid.substr(0, valid.size() - 1) + R"(,"colour":1})", "Préférences locales illisibles ; partage suspendu."},
      {std::string(first_on).replace(valid.find("300"), 3, "59"), "Préférences invalides."},
  };
  for (const auto& [text, error] : cases) {
    write(file(), text);
    // Both files are written again for each case because the postings further down change the
    // notifications file, and with it the cooldown of "local".
    write(data_folder() / "dudadu-health.json", write_device_health(last));
    write(data_folder() / "dudadu-notifications.json", notices);
    *health_state(app).center.lock() = Center{};
    // Memory is emptied as well, so that what is found after the load can come from nowhere but
    // the files.
    health_state(app).status.lock()->health.reset();
    const auto loaded = start();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), error) << "the preferences' own error is still returned";
    EXPECT_EQ(health_state(app).status.lock()->health, last) << error;
    ASSERT_EQ(health_state(app).center.lock()->entries.size(), 1u) << error;
    EXPECT_EQ(health_state(app).center.lock()->cooldowns.count("backend:b-1"), 1u) << error;

    // The provider's still-unread notice is not posted again, and a new notice keeps the
    // history in the file.
    sign_in("u-1");
    // The notifier keeps its count across the three cases, so each one compares with its own
    // starting point.
    const std::size_t shown_before = notifier->shown().size();
    // The user signed in is the notice's owner, so a missing owner cannot explain the refusal; the
    // cooldown loaded from the file does.
    post_notice(app, NoticeSpec{"Ancienne", "", "Accueil", "INFORMATION"}, "backend:b-1", 604'800, "b-1");
    post_notice(app, NoticeSpec{"Nouvelle", "", "Accueil", "INFORMATION"}, "local", 60);
    // The second posting saves the whole centre. If the load had been skipped, that save would
    // have replaced the old history with the new notice alone.
    const std::string stored = read(data_folder() / "dudadu-notifications.json");
    EXPECT_NE(stored.find("\"n-1\""), std::string::npos) << error;
    EXPECT_NE(stored.find("\"backend:b-1\""), std::string::npos) << error;
    EXPECT_EQ(health_state(app).center.lock()->entries.size(), 2u) << error;
    EXPECT_EQ(notifier->shown().size(), shown_before + 1) << error << ": only the new notice is shown";
    sign_out();
  }
}

TEST_F(PreferencesTest, AFailedFirstSaveLeavesNoFile) {
  // The login start is changed before the file is written. With no file left behind, the next
  // start is again a first start and makes the choice anew.
  autostart->fail_changes = true;
  const auto loaded = start();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Préférence de démarrage automatique XDG non appliquée.");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PreferencesTest, Bounds) {
  const std::uint64_t now = clock->now_ms();
  // 31 days in milliseconds, 31 times 86,400,000.
  const std::uint64_t month = 2'678'400'000;
  // Both limits are inclusive: intervals of 60 and 3,600 pass and 59 and 3,601 do not, and a
  // snooze may end exactly 31 days ahead but not a millisecond later.
  const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
      {59, 0, false},           {60, 0, true},
      {3'600, 0, true},         {3'601, 0, false},
      {300, now + month, true}, {300, now + month + 1, false},
  };
  for (const auto& [interval, snooze, valid] : cases) {
    Preferences p;
    p.collection_interval_seconds = interval;
    p.backup_reminder_snoozed_until_ms = snooze;
    EXPECT_EQ(validate_preferences(p, now).has_value(), valid) << interval << " " << snooze;
  }
  Preferences v2;
  v2.version = 2;
  EXPECT_FALSE(validate_preferences(v2, now));

  ASSERT_TRUE(start());
  // Nobody is signed in, yet the answer is about the bounds and not about signing in: the values
  // are checked before the account.
  const auto refused = set(record([](Preferences& p) { p.collection_interval_seconds = 3'601; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Préférences invalides.");
  const auto later = set(record([&](Preferences& p) { p.backup_reminder_snoozed_until_ms = now + month + 1; }));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Préférences invalides.");
}

TEST_F(PreferencesTest, SavingFromThePage) {
  ASSERT_TRUE(start());
  const auto same = set(record([](Preferences&) {}));
  ASSERT_TRUE(same) << "the same preferences need no account";
  EXPECT_EQ(to_json_text(*same), first_on);
  // A save counts even when nothing has changed, and it records the login start again.
  EXPECT_EQ(health_state(app).preferences_generation.load(), 1u);
  EXPECT_EQ(journal_lines(), std::vector<std::string>{"AUTOSTART ENABLED"});

  // Turning sharing off is allowed while signed out; turning it back on, just below, is not. A
  // change of interval needs the account too.
  const auto off = set(record([](Preferences& p) {
    p.health_sharing_enabled = false;
    p.autostart = false;
  }));
  ASSERT_TRUE(off) << "sharing off needs no account";
  EXPECT_FALSE(autostart->enabled);
  EXPECT_FALSE(stored().health_sharing_enabled);
  EXPECT_EQ(journal_lines().back(), "AUTOSTART DISABLED");

  const auto on = set(record([](Preferences& p) { p.health_sharing_enabled = true; }));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Connectez-vous avec Velmo ID pour enregistrer ces préférences.");
  const auto interval = set(record([](Preferences& p) { p.collection_interval_seconds = 600; }));
  ASSERT_FALSE(interval);
  EXPECT_EQ(interval.error(), "Connectez-vous avec Velmo ID pour enregistrer ces préférences.");
  EXPECT_FALSE(stored().health_sharing_enabled) << "nothing saved after a refused account check";
  // Still 2, from the two saves that went through: a refused save leaves the generation as it was.
  EXPECT_EQ(health_state(app).preferences_generation.load(), 2u);

  Json extra = record([](Preferences&) {});
  extra["colour"] = 1;
  EXPECT_FALSE(set(extra)) << "an unknown member is refused by the argument reader";

  // The record changes login start alone, so no account is needed and the refusal comes from the
  // login start itself.
  autostart->fail_changes = true;
  const auto refused = set(record([](Preferences& p) { p.autostart = true; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Préférence de démarrage automatique XDG non appliquée.");
  EXPECT_EQ(health_state(app).preferences_generation.load(), 2u);
}

TEST_F(PreferencesTest, AConnectedAccountSavesSharingTheIntervalAndTheSnooze) {
  ASSERT_TRUE(start());
  // Sharing is on after a first start, so it is switched off here to make turning it on a real
  // change.
  ASSERT_TRUE(set(record([](Preferences& p) { p.health_sharing_enabled = false; })));
  test::AccountService account(*provider, provider->origin());
  sign_in("u-1");
  account.add_session(std::string(43, 'A'));  // the session sign_in holds, live on the server
  // Taken after the preparatory save, so the check below measures the one save that follows.
  const std::uint64_t generation = health_state(app).preferences_generation.load();
  const auto saved = set(record([&](Preferences& p) {
    p.health_sharing_enabled = true;
    p.collection_interval_seconds = 600;
    p.backup_reminder_snoozed_until_ms = clock->now_ms() + 1'000;
  }));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(stored().health_sharing_enabled);
  EXPECT_EQ(stored().collection_interval_seconds, 600u);
  // Three fields changed in one record raise the generation by one.
  EXPECT_EQ(health_state(app).preferences_generation.load(), generation + 1);
  EXPECT_EQ(parse_json_strict(read(file())).value_or(Json())["collectionIntervalSeconds"], 600);
  EXPECT_EQ(journal_lines().back(), "AUTOSTART ENABLED");
}

TEST_F(PreferencesTest, AFailedWriteRestoresLoginStart) {
  autostart->enabled = false;
  Preferences wanted;
  wanted.autostart = true;
  // The file's place is a folder: the sibling is written, the rename fails.
  std::filesystem::create_directories(file());
  // Login start is switched on first and the write fails after it, so the save has to undo the
  // switch; otherwise the real state would disagree with the preferences on disk.
  const auto saved = save_preferences(file(), wanted, *autostart, clock->now_ms());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "État local non enregistré.");
  EXPECT_FALSE(autostart->enabled) << "login start switched back";

  // The current state has to be read before it is changed, or there would be nothing to go back
  // to. The other path is writable, so the failure comes from the read alone.
  autostart->fail_reads = true;
  const auto unread = save_preferences(data_folder() / "other.json", wanted, *autostart, clock->now_ms());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "Démarrage automatique XDG indisponible.");
}

TEST_F(PreferencesTest, SnapshotCommandAnswersTheRealLoginState) {
  ASSERT_TRUE(start());
  autostart->enabled = false;  // removed outside the application
  const auto answer = preferences_answer(app);
  ASSERT_TRUE(answer);
  // The answer takes login start from the system and not from the stored record, which still says
  // true.
  EXPECT_EQ((*answer)["autostart"], false);
  EXPECT_TRUE(stored().autostart);
}

}  // namespace
}  // namespace velmo::health
