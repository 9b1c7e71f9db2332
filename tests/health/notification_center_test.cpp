// The notification centre: what it refuses, its cooldown memory kept in
// "dudadu-notifications.json" across starts (a week for every key, the close-to-background
// notice's included), and the strict load of that file, a refused one being kept aside.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "common/files.h"
#include "core/main_window.h"
#include "health/health_load.h"
#include "health/health_state.h"
#include "health/notification_center.h"
#include "health/care_fixture.h"

namespace velmo::health {
namespace {

using namespace std::chrono_literals;
// Posts notices to the centre and compares four results: the entries it keeps, the desktop notices
// the notifier shows, the journal and the JSON file. A notice can be kept without being shown, so
// the two counts are checked apart. A new start is played by emptying the centre in memory and
// loading the file again, so what survives is what an earlier posting saved. Ages are judged
// against a clock the tests move by hand, which has to be moved before the restart or posting that
// should notice it.
constexpr auto day = 24h;

class NotificationCenterTest : public care_test::CareFixture {
 protected:
  std::filesystem::path file() { return data_folder() / "dudadu-notifications.json"; }
  // The copy a refused file was kept aside as, or a path that does not exist.
  std::filesystem::path refused_file() {
    // The folder is read in no particular order and the first match wins, so a test that expects a
    // new copy has to remove the previous one first.
    for (const auto& entry : std::filesystem::directory_iterator(data_folder())) {
      if (entry.path().filename().string().starts_with(refused_notifications_prefix)) return entry.path();
    }
    // A path to nothing lets callers pass the result straight to exists() or remove(), which
    // answer false for it instead of failing.
    return data_folder() / "no-refused-copy";
  }
  std::size_t listed() { return health_state(app).center.lock()->entries.size(); }
  std::size_t shown() { return notifier->shown().size(); }
  // Calls that leave out the key share "k", so a second one within the cooldown of the first is
  // refused. Tests that need several notices kept give each its own key.
  void post(std::string_view title, std::string_view key = "k", std::string_view section = "Accueil",
            std::string_view message = "", std::string_view category = "INFORMATION") {
    // The section and the message change places here: the helper takes the section first because
    // tests set it more often than they could omit it, while NoticeSpec wants the message before
    // the section.
    post_notice(app, NoticeSpec{title, message, section, category}, key, 60);
  }
  // What a new start finds: an empty centre, then the load.
  void restart() {
    *health_state(app).center.lock() = Center{};
    // A fatal assertion in a helper leaves the helper, not the test that called it, so after a
    // failed load the test goes on and its later checks fail as well.
    ASSERT_TRUE(load_health_state(app));
  }
  // Opening the stream empties the file, and the temporary stream is closed at the end of the
  // statement, so the text is complete on disk before a load reads it.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string read(const std::filesystem::path& path) { return read_file_capped(path, 1 << 20).value_or("<none>"); }
};

TEST_F(NotificationCenterTest, RefusesInvalidNoticesSilently) {
  const std::string title200(200, 't');
  struct Case {
    std::string what;
    std::string title;
    std::string key;
    std::string section;
    std::string message;
    bool kept;
  };
  // Each limit is tried at its last accepted size and one byte beyond: 200 and 201 for the title,
  // 160 and 161 for the key, 2000 and 2001 for the message. U+0085 and U+00A0 both start with the
  // byte C2, yet the first is refused and the second kept, so control characters are recognised by
  // code point and not by byte. Section names are compared with their case.
  const Case cases[] = {
      {"plain", "Bonjour", "a", "Accueil", "", true},
      {"title of 200 bytes", title200, "b", "Accueil", "", true},
      {"title of 201 bytes", title200 + "t", "c", "Accueil", "", false},
      {"empty title", "", "d", "Accueil", "", false},
      {"key of 160 bytes", "Titre", std::string(160, 'k'), "Accueil", "", true},
      {"key of 161 bytes", "Titre", std::string(161, 'k'), "Accueil", "", false},
      {"message of 2000 bytes", "Titre", "e", "Accueil", std::string(2000, 'm'), true},
      {"message of 2001 bytes", "Titre", "f", "Accueil", std::string(2001, 'm'), false},
      {"line feed", "Ti\ntre", "g", "Accueil", "", false},
      {"tab in the message", "Titre", "h", "Accueil", "a\tb", false},
      {"U+007F", "Ti\x7Ftre", "i", "Accueil", "", false},
      {"U+0085", "Ti\xC2\x85tre", "j", "Accueil", "", false},
      {"U+00A0", "Ti\xC2\xA0tre", "l", "Accueil", "", true},
      {"unknown section", "Titre", "m", "accueil", "", false},
  };
  // A running total over the cases, which ends at 5. Each case has its own key, so a refusal
  // cannot come from the cooldown of an earlier case.
  std::size_t expected = 0;
  for (const Case& c : cases) {
    post(c.title, c.key, c.section, c.message);
    if (c.kept) ++expected;
    EXPECT_EQ(listed(), expected) << c.what;
  }
  EXPECT_EQ(shown(), expected);

  // A provider notice needs a signed-in owner.
  post_notice(app, NoticeSpec{"Du serveur", "", "Accueil", "INFORMATION"}, "backend:1", 60, "b-1");
  EXPECT_EQ(listed(), expected);
  auth::auth_state(app).lock()->profile = Json{{"user", {{"id", "u-1"}}}};
  auth::auth_state(app).lock()->signed_in = true;
  // The same key is accepted straight after the refusal, with the clock unmoved: a notice refused
  // for want of an owner leaves no cooldown behind.
  post_notice(app, NoticeSpec{"Du serveur", "", "Accueil", "INFORMATION"}, "backend:1", 60, "b-1");
  ASSERT_EQ(listed(), expected + 1);
  EXPECT_EQ(health_state(app).center.lock()->entries.front().owner_user_id, "u-1");
}

TEST_F(NotificationCenterTest, PreferencesChooseWhatIsShownAndSnoozeHoldsBackupReminders) {
  // The preference silences the desktop notice and not the history: the HEALTH notice is still
  // listed. A category the centre does not know is treated the same way, listed and not shown.
  health_state(app).preferences.lock()->health_notifications = false;
  post("Santé", "health", "Stockage", "", "HEALTH");
  post("Autre", "other", "Accueil", "", "UNKNOWN");
  EXPECT_EQ(listed(), 2u);
  EXPECT_EQ(shown(), 0u);
  EXPECT_TRUE(journal_events().empty()) << "no NOTIFICATION record without a desktop notice";

  // One millisecond ahead of the clock is enough for the snooze to hold. It applies to the notice
  // in the section "Sauvegardes", which is not even listed, while the one in "Stockage" is.
  health_state(app).preferences.lock()->backup_reminder_snoozed_until_ms = clock->now_ms() + 1;
  post("Sauvegarde", "backup", "Sauvegardes", "", "HEALTH");
  post("Sauvegarde ailleurs", "backup-2", "Stockage", "", "HEALTH");
  EXPECT_EQ(listed(), 3u) << "only the backup reminder is snoozed";

  post("Information", "info");
  EXPECT_EQ(shown(), 1u);
  EXPECT_EQ(journal_events(), std::vector<std::string>{"NOTIFICATION"});
  EXPECT_EQ(journal().back().outcome, "API_ACCEPTED");
}

TEST_F(NotificationCenterTest, AFullMemoryRefusesUntilItsKeysAge) {
  // Two limits meet here. All 256 keys stay in the cooldown memory although the history has
  // already dropped the notices of the first 206.
  for (int i = 0; i < 256; ++i) post("Titre", "key-" + std::to_string(i));
  EXPECT_EQ(listed(), 50u) << "the history keeps the newest 50";
  post("Titre", "key-256");
  EXPECT_EQ(health_state(app).center.lock()->cooldowns.size(), 256u) << "a 257th key is refused";
  // Every key is now exactly seven days old, which already counts as aged. The posting clears all
  // 256 and then adds its own, hence the single key left.
  clock->advance(day * 7);
  post("Titre", "key-256");
  EXPECT_EQ(health_state(app).center.lock()->cooldowns.size(), 1u) << "week-old keys are forgotten";
}

TEST_F(NotificationCenterTest, TheBackgroundNoticeComesBackOnceItsEntryIsAWeekOld) {
  open_configured_windows();
  core::mark_tray_available(app);
  EXPECT_FALSE(host->request_close("main"));
  ASSERT_EQ(shown(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "dudadu-notifications.pending"));

  // The steps add up: the restarts happen one day and then six days after the notice, both inside
  // the week. The notifier is not reset by restart(), so its count covers all the runs.
  for (const auto later : {day, day * 5}) {
    clock->advance(later);
    restart();
    EXPECT_EQ(listed(), 1u) << "the notice itself is kept too";
    ASSERT_TRUE(core::show_main_window(app));
    EXPECT_FALSE(host->request_close("main"));
    EXPECT_EQ(shown(), 1u) << "shown again after " << later.count() << " h";
  }
  clock->advance(day * 1);  // the entry is now a week old: the next start forgets it
  restart();
  ASSERT_TRUE(core::show_main_window(app));
  EXPECT_FALSE(host->request_close("main"));
  EXPECT_EQ(shown(), 2u) << "a week on, it shows again";

  // Within one run, a posting that passes its own cooldown prunes the week-old key.
  clock->advance(day * 7);
  // The key "k" has no cooldown yet, so this posting goes through and takes the aged background
  // key with it. The total goes from 2 to 3 here and to 4 with the close below.
  post("Autre");
  ASSERT_TRUE(core::show_main_window(app));
  EXPECT_FALSE(host->request_close("main"));
  EXPECT_EQ(shown(), 4u) << "the other notice, then the background notice again";
}

TEST_F(NotificationCenterTest, TheFileHoldsTheCentreCompactWithSortedKeys) {
  clock->set_wall_ms(1'700'000'000'000);
  // "zeta" is posted before "alpha" so that the two orders can be told apart: entries come newest
  // first, while cooldowns are sorted by key whatever the order of posting.
  post("B", "zeta");
  post("A", "alpha");
  const std::string text = read(file());
  const auto& entries = health_state(app).center.lock()->entries;
  // The identifiers are generated, so they are taken from memory; the rest is compared byte for
  // byte. Absent provider fields are written as null, not left out.
  const std::string expected = R"({"entries":[{"id":")" + entries[0].id +
                               R"(","title":"A","message":"","backendId":null,"ownerUserId":null,"readSynced":false,)"
                               R"("section":"Accueil","createdAtMs":1700000000000,"read":false},{"id":")" +
                               entries[1].id +
                               R"(","title":"B","message":"","backendId":null,"ownerUserId":null,"readSynced":false,)"
                               R"("section":"Accueil","createdAtMs":1700000000000,"read":false}],)"
                               R"("cooldowns":{"alpha":1700000000000,"zeta":1700000000000}})";
  EXPECT_EQ(text, expected);
}

TEST_F(NotificationCenterTest, AFailedSaveKeepsTheNoticeInMemoryAndShowsNothing) {
  paths->fail_with("pas de dossier");
  post("Titre");
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(shown(), 0u);
  paths->fail_with(std::nullopt);
  // Another key is needed, since "k" may still be cooling down. The save writes the whole centre,
  // which is how the first notice reaches the file.
  post("Autre", "other");
  EXPECT_NE(read(file()).find("\"Titre\""), std::string::npos) << "the next save writes it";
}

TEST_F(NotificationCenterTest, LoadReadsTheStoredCentreStrictlyAndKeepsARefusedFileAside) {
  const std::uint64_t now = clock->now_ms();
  // Leaves out the message, the provider fields and readSynced, which therefore have defaults when
  // loaded. The extra text goes before the closing brace and has to bring its own comma.
  const auto notice = [](const std::string& id, const std::string& section, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","title":"T","section":")" + section + R"(","createdAtMs":1,"read":false)" + extra +
           "}";
  };
  const std::string week_old = std::to_string(now - 7 * 86'400'000ULL);
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> ids;        // the notices kept, in order
    std::vector<std::string> cooldowns;  // the keys kept
    bool refused;
  };
  // Bad content is handled at two levels. An unknown section, or a key that is too old, in the
  // future or too long, costs that one item; a fault of form refuses the whole file. An unknown
  // member is accepted beside "entries" but not inside a notice. The last case is 29 bytes of
  // valid JSON and 65,536 spaces, so its size alone refuses it.
  const Case cases[] = {
      {"valid, with defaults",
       "  {\"entries\":[" + notice("a", "Accueil") + "," + notice("b", "Stockage") +
           "],\"cooldowns\":{\"k\":" + std::to_string(now - 1000) + "},\"later\":1}\n",
       {"a", "b"},
       {"k"},
       false},
      {"a notice of another section is dropped",
       "{\"entries\":[" + notice("a", "Ailleurs") + "," + notice("b", "Accueil") + "],\"cooldowns\":{}}",
       {"b"},
       {},
       false},
      {"stale, future and long keys are dropped",
       "{\"entries\":[],\"cooldowns\":{\"old\":" + week_old + ",\"future\":" + std::to_string(now + 1) + ",\"" +
           std::string(161, 'k') + "\":1,\"background-first\":" + week_old + ",\"fresh\":" + std::to_string(now) + "}}",
       {},
       {"fresh"},
       false},
      {"trailing text", "{\"entries\":[],\"cooldowns\":{}} x", {}, {}, true},
      {"no cooldowns", "{\"entries\":[]}", {}, {}, true},
      {"an unknown member in a notice",
       "{\"entries\":[" + notice("a", "Accueil", ",\"colour\":1") + "],\"cooldowns\":{}}",
       {},
       {},
       true},
      {"a notice without read",
       R"({"entries":[{"id":"a","title":"T","section":"Accueil","createdAtMs":1}],"cooldowns":{}})",
       {},
       {},
       true},
      {"a negative time", "{\"entries\":[],\"cooldowns\":{\"k\":-1}}", {}, {}, true},
      {"a repeated member", "{\"entries\":[],\"entries\":[],\"cooldowns\":{}}", {}, {}, true},
      {"too large", "{\"entries\":[],\"cooldowns\":{}}" + std::string(65'536, ' '), {}, {}, true},
  };
  for (const Case& c : cases) {
    // A copy left by the previous case would otherwise be found again and taken for this one's.
    std::filesystem::remove(refused_file());
    write(c.text);
    restart();
    const Center loaded = *health_state(app).center.lock();
    std::vector<std::string> ids;
    for (const Notice& n : loaded.entries) ids.push_back(n.id);
    std::vector<std::string> keys;
    for (const auto& [key, at] : loaded.cooldowns) keys.push_back(key);
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(keys, c.cooldowns) << c.what;
    EXPECT_EQ(std::filesystem::exists(refused_file()), c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(read(refused_file()), c.text) << c.what << ": kept aside whole";
      // The refused file is moved, not copied, so the next start finds no file and begins with an
      // empty centre.
      EXPECT_FALSE(std::filesystem::exists(file())) << c.what;
    }
  }
  std::filesystem::remove(file());
  restart();
  EXPECT_EQ(listed(), 0u) << "no file: an empty centre";
}

TEST_F(NotificationCenterTest, LoadFailsOnlyForAPoisonedCentreOrNoDataFolder) {
  health_state(app).center.poison_for_test();
  EXPECT_EQ(load_health_state(app).error(), "Notifications indisponibles.");
  // The centre is still poisoned at this point, yet the answer carries the folder's error.
  paths->fail_with("pas de dossier");
  const auto failed = load_health_state(app);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("pas de dossier"), std::string::npos);
}

}  // namespace
}  // namespace velmo::health
