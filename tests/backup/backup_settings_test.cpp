// The settings file, the folder choices, the computer name, the state answer and the
// configure command.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_commands.h"
#include "backup/backup_settings.h"
#include "backup/backup_state.h"
#include "backup/backup_values.h"
#include "support/care_account_fixture.h"
#include "common/files.h"
#include "health/health_state.h"
#include "managed_states.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/system_probe.h"
#include "platform/fake/user_folders.h"

namespace velmo::care_test {
namespace {

using backup::Settings;

// Drives the settings through the same functions and commands the program uses, then looks at what
// is left on disk. A test either saves through the backup functions or writes the file by hand,
// reads it back with load_backup_settings or through a command, and compares the settings, the
// state answer and the copies set aside. The fixture's app, home, data_dir and temp are shared by
// the helpers and the test body, so a folder removed or a provider replaced early in a test shapes
// each later answer in it.
class BackupSettingsTest : public CareAccountFixture {
 protected:
  std::filesystem::path file() const { return data_dir / "dudadu-sauvegarde.json"; }
  // The damaged files kept aside, oldest first.
  std::vector<std::string> damaged_copies() const {
    // Directory iteration has no promised order, so the paths are sorted as text. That gives
    // oldest first as long as what follows "damaged-" in the names sorts in order of time, and the
    // tests that take back() as the newest copy rely on it.
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
      if (entry.path().filename().string().starts_with("dudadu-sauvegarde.damaged-")) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    // A copy that cannot be read stays in the list as "?", so it fails the comparison instead of
    // lowering the count unnoticed.
    for (const auto& path : paths) texts.push_back(read_file_capped(path, 65'536).value_or("?"));
    return texts;
  }
  core::CommandAnswer call(std::string_view name, const Json& args) {
    // The name has to be one of backup::commands() and its body of the asynchronous kind, as both
    // are used directly. run() hands back the finished answer, so tests can read it as a plain
    // value.
    const auto* spec = core::find_command(backup::commands(), name);
    const core::CommandContext context{app, name, args, "main"};
    return run(spec->body.async()(context));
  }
};

TEST_F(BackupSettingsTest, TheFileIsWrittenIndentedWithEveryMember) {
  Settings settings;
  settings.enabled = true;
  settings.folders = {"documents"};
  settings.last_sent = 4;
  backup::save_backup_settings(app, settings);
  const auto text = read_file_capped(file(), 65'536);
  ASSERT_TRUE(text);
  // The whole text is compared, so the member order, the two-space indent and the missing final
  // newline are part of the format. A value that was not set is written as null and not left out:
  // lastSent shows 4 while lastFailed beside it shows null.
  EXPECT_EQ(*text,
            "{\n  \"enabled\": true,\n  \"folders\": [\n    \"documents\"\n  ],\n  \"lastAttemptMs\": null,\n"
            "  \"lastSuccessMs\": null,\n  \"lastFailureMs\": null,\n  \"lastBytes\": null,\n  \"lastSent\": 4,\n"
            "  \"lastFailed\": null,\n  \"lastError\": null,\n  \"lastMessage\": null,\n  \"deviceKey\": null\n}");
  EXPECT_EQ(backup::load_backup_settings(app), settings);
  EXPECT_EQ(backup::cached_backup_settings(app), settings);
}

TEST_F(BackupSettingsTest, AnUnreadableFileGivesTheDefaultsAndIsKeptAside) {
  // One text for each way to be refused: a repeated member, a negative number, a string for a
  // boolean, a number among the folder names, a fraction, text after the object, an array at the
  // top, and an empty file. One bad member discards the whole, so "documents" is not rescued from
  // the fourth text.
  const std::vector<std::string> unreadable = {R"({"enabled":true,"enabled":false})",
                                               R"({"lastBytes":-1})",
                                               R"({"enabled":"oui"})",
                                               R"({"folders":["documents",3]})",
                                               R"({"lastSent":1.5})",
                                               R"({"enabled":true} x)",
                                               "[]",
                                               ""};
  for (const auto& text : unreadable) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the load reads it. The previous round moved the file away, so it is created anew
    // here.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(backup::load_backup_settings(app), Settings{}) << text;
    // Out of the next save's way, each under a name of its own, its bytes untouched.
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
    // The eight texts all differ, so a copy that replaced an earlier one would show here or in the
    // count after the loop.
    EXPECT_EQ(damaged_copies().back(), text);
  }
  EXPECT_EQ(damaged_copies().size(), unreadable.size());
  // Outer spaces, an unknown member and an explicit null are all accepted. The count of copies
  // staying at eight shows that this file was read and not put aside.
  ASSERT_TRUE(write_file_in_place(file(), R"(  {"enabled":true,"autre":{"x":1},"lastError":null}  )"));
  EXPECT_TRUE(backup::load_backup_settings(app).enabled);
  EXPECT_EQ(damaged_copies().size(), unreadable.size());
}

TEST_F(BackupSettingsTest, ADamagedFileIsJournalledAndTheScreenSaysTheSettingsWereReset) {
  choose({"documents", "music"});
  auto state = call("dudadu_backup_state", Json::object());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["settingsReset"], false);

  // Only lastSent is wrong. The switch and the folders are well formed, yet they go with the rest,
  // which is why the answer below says enabled is false.
  ASSERT_TRUE(write_file_in_place(file(), R"({"enabled":true,"folders":["documents","music"],"lastSent":-1})"));
  state = call("dudadu_backup_state", Json::object());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["settings"]["enabled"], false);
  EXPECT_EQ((*state)["settingsReset"], true);
  ASSERT_EQ(damaged_copies().size(), 1u);
  EXPECT_EQ(damaged_copies()[0], R"({"enabled":true,"folders":["documents","music"],"lastSent":-1})");
  // The journal is searched as text for two neighbouring members, so other members may surround
  // them, but "outcome" has to follow "event" directly.
  std::ifstream journal(data_dir / "dudadu-diagnostics.jsonl");
  const std::string lines((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find(R"("event":"BACKUP","outcome":"SETTINGS_RESET")"), std::string::npos) << lines;

  // Said again on the next reads, until the user chooses again; the copy stays.
  state = call("dudadu_backup_state", Json::object());
  // The earlier read already moved the damaged file away, so this answer cannot come from parsing
  // it again: the reset has to be remembered apart from the file.
  EXPECT_EQ((*state)["settingsReset"], true);
  state = call("dudadu_backup_configure", Json{{"enabled", true}, {"folders", {"documents"}}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["settingsReset"], false);
  EXPECT_EQ(damaged_copies().size(), 1u);
}

TEST_F(BackupSettingsTest, AReadThatOverlapsWritesNeverFallsBackToTheDefaults) {
  choose({"documents", "music"});
  std::atomic<bool> stop{false};
  // The writer changes last_attempt_ms and nothing else, so the folders are the same before and
  // after each write. A reader that met a half-written or briefly absent file would get the
  // defaults, whose folder list differs from the chosen one.
  std::thread writer([&] {
    for (std::uint64_t i = 0; !stop.load(); ++i) {
      (void)backup::update_backup_settings(app, [i](Settings& s) { s.last_attempt_ms = i; });
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(backup::load_backup_settings(app).folders, (std::vector<std::string>{"documents", "music"}));
  }
  // The flag has to be set before join(), as the writer's loop has no other end.
  stop.store(true);
  writer.join();
}

// The backup's values and the speed test's flag live in their App: a second App in the
// same process, with its own data folder, sees none of the first one's.
TEST_F(BackupSettingsTest, TwoAppsInOneProcessShareNothing) {
  // The second App gets paths under its own folder and its own managed states. Anything of the
  // first App's that shows up in it could then only have come through data shared by the whole
  // process.
  core::App second;
  second.provide<platform::Paths>(std::make_shared<platform::FixedPaths>(temp / "second"));
  velmo::place_managed_states(second);
  Settings settings;
  settings.enabled = true;
  backup::save_backup_settings(app, settings);
  backup::request_backup_cancel(app);
  backup::backup_values(app).running.store(true);
  health::health_state(app).speedtest_running.store(true);

  // Nothing has loaded the settings in this test, so the save itself has to fill the cached copy.
  EXPECT_EQ(backup::cached_backup_settings(app), settings);
  // The cached copy is optional: empty means nothing was loaded or saved yet, which is not the
  // same as holding default settings.
  EXPECT_FALSE(backup::cached_backup_settings(second));
  EXPECT_FALSE(backup::backup_values(second).cancel_requested.load());
  EXPECT_FALSE(backup::backup_values(second).running.load());
  EXPECT_FALSE(health::health_state(second).speedtest_running.load());
  EXPECT_EQ(backup::backup_state_with(second, Json::object())["running"], false);
  // No backup was started. The answer's "running" follows the flag set by hand above, and the flag
  // belongs to the App passed in.
  EXPECT_EQ(backup::backup_state_with(app, Json::object())["running"], true);
  backup::backup_values(app).running.store(false);
  health::health_state(app).speedtest_running.store(false);
}

// Desktop sessions export neither variable: the computer's own name stands in then.
TEST_F(BackupSettingsTest, ComputerNameRules) {
  auto probe = std::make_shared<platform::FakeSystemProbe>();
  // The test keeps its own pointer to the probe it provides, so each case can change the name the
  // app will be told.
  app.provide<platform::SystemProbe>(probe);
  struct Case {
    const char* computername;
    const char* hostname;
    const char* system;
    std::string expected;
  };
  // COMPUTERNAME comes first, then HOSTNAME, then the system's name. The first one that is set
  // decides, even when blank: "   " gives "Mon ordinateur" and does not fall through to "serveur".
  // Outer spaces are trimmed, so "  portable  " gives "portable", and a name made only of control
  // characters counts as blank.
  for (const auto& c :
       {Case{"   ", "serveur", "poste", "Mon ordinateur"}, Case{nullptr, nullptr, nullptr, "Mon ordinateur"},
        Case{nullptr, "  portable  ", "poste", "portable"}, Case{"Bureau", "autre", "poste", "Bureau"},
        Case{nullptr, nullptr, "  Portable de Léa ", "Portable de Léa"},
        Case{nullptr, nullptr, "\x01\x02", "Mon ordinateur"}}) {
    // A null pointer means the variable is absent, so it is unset and not set to an empty text,
    // because a variable that is set but blank takes another path.
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    probe->name = c.system ? std::optional<std::string>(c.system) : std::nullopt;
    EXPECT_EQ(backup::backup_computer_name(app), c.expected) << (c.system ? c.system : "-");
  }
  ::unsetenv("COMPUTERNAME");
  // The last case left both variables unset, so the name in the state answer can only be the
  // probe's.
  probe->name = "Portable de Léa";
  auto state = call("dudadu_backup_state", Json::object());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["computer"], "Portable de Léa");
}

// A file that could not be opened this time (a full descriptor table, a disk error, a
// refused open) may be sound: the defaults answer, the file stays where it is, no change
// replaces it, and it reads again once it can be opened.
TEST_F(BackupSettingsTest, AFileThatCannotBeOpenedIsLeftAsItIs) {
  choose({"documents"});
  (void)backup::update_backup_settings(app,
                                       [](Settings& s) { s.device_key = "dudadu-0123456789abcdef0123456789abcdef"; });
  const auto before = read_file_capped(file(), 65'536);
  ASSERT_TRUE(before);
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  {
    // Permission bits do not stop root, so without this guard the open would succeed wherever the
    // tests run as root and the case would not arise. The guard ends with the block, before the
    // permissions are put back.
    const WithoutRootPowers as_a_user(temp);
    EXPECT_EQ(backup::load_backup_settings(app), Settings{});
    (void)backup::update_backup_settings(app, [](Settings& s) { s.last_attempt_ms = 5; });
  }
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(damaged_copies().empty());
  // Byte for byte the same: the update that set last_attempt_ms to 5 started from defaults, and
  // writing it would have lost the folders and the device key.
  EXPECT_EQ(read_file_capped(file(), 65'536).value_or("?"), *before);
  const auto after = backup::load_backup_settings(app);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.device_key, "dudadu-0123456789abcdef0123456789abcdef");
}

// A damaged file kept aside gives the defaults but for the backup identity, when its text
// still names one without doubt: the next run goes on under it instead of sending every
// file again. The screen says the settings were reset until the next save.
TEST_F(BackupSettingsTest, ADamagedFileKeepsItsBackupIdentity) {
  const std::string key = "dudadu-0123456789abcdef0123456789abcdef";
  // The key is recovered from the text when it appears once and has the expected form, even if the
  // JSON around it is broken or cut off and has spaces about the colon. "pas-une-cle" lacks the
  // form, and two different keys leave no way to choose, so both give none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"enabled":true,"enabled":false,"deviceKey":")" + key + R"("})", key},                 // a member twice
      {R"({"enabled":true,"folders":["documents"],"deviceKey" : ")" + key + R"(","last)", key},  // cut short
      {R"({"deviceKey":"pas-une-cle","lastBytes":-1})", std::nullopt},
      {R"({"deviceKey":")" + key + R"(","deviceKey":"dudadu-ffffffffffffffffffffffffffffffff"})", std::nullopt},
  };
  for (const auto& [text, kept] : cases) {
    SCOPED_TRACE(text);
    // remove() answers false and does not throw when there is no file, as on the first round.
    std::filesystem::remove(file());
    ASSERT_TRUE(write_file_in_place(file(), text));
    Settings expected;
    expected.device_key = kept;
    EXPECT_EQ(backup::load_backup_settings(app), expected);
    EXPECT_EQ(damaged_copies().back(), text);
    // The file is no longer in its place by now, so the key has to come from what the first read
    // kept.
    EXPECT_EQ(backup::load_backup_settings(app), expected) << "kept for the next reads too";
    auto state = call("dudadu_backup_state", Json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["settingsReset"], true);
  }
  std::filesystem::remove(file());
  // The first case again, now followed by a save: the recovered key has to go into the new file
  // though the user's choice does not mention it.
  ASSERT_TRUE(write_file_in_place(file(), cases[0].first));
  (void)backup::load_backup_settings(app);
  auto state = call("dudadu_backup_configure", Json{{"enabled", true}, {"folders", {"documents"}}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["settingsReset"], false);
  EXPECT_EQ((*state)["settings"]["deviceKey"], key);
}

TEST_F(BackupSettingsTest, ConfigureKeepsKnownKeysAndCollapsesNeighbours) {
  // "videos" stands for Movies under this home, so removing the folder leaves a choice that is
  // known and selected but has no path.
  std::filesystem::remove(home / "Movies");
  auto state = call(
      "dudadu_backup_configure",
      Json{{"enabled", true}, {"folders", {"documents", "documents", "inconnu", "desktop", "documents", "videos"}}});
  ASSERT_TRUE(state) << state.error();
  // Six names go in and four come out: the doubled "documents" becomes one, "inconnu" is dropped,
  // and the "documents" after "desktop" stays because only neighbours are merged.
  EXPECT_EQ((*state)["settings"]["folders"], Json({"documents", "desktop", "documents", "videos"}));
  EXPECT_EQ((*state)["settings"]["enabled"], true);
  const auto& folders = (*state)["folders"];
  // One row for each folder on offer, chosen or not, in the table's order: index 1 is the desktop
  // and index 3 the videos.
  ASSERT_EQ(folders.size(), 6u);
  EXPECT_EQ(to_json_text(folders[1]), to_json_text(Json{{"key", "desktop"},
                                                        {"label", "Dudadu"},
                                                        {"path", (home / "Desktop").string()},
                                                        {"selected", true},
                                                        {"includedIn", nullptr}}));
  EXPECT_TRUE(folders[3]["path"].is_null());
  EXPECT_TRUE(folders[3]["selected"]);
  // Nobody signed in during this test, so the answer carries this message and leaves "allowed"
  // null instead of false.
  EXPECT_EQ((*state)["message"], "Connectez-vous avec Velmo ID.");
  EXPECT_TRUE((*state)["allowed"].is_null());
  // A missing folder is skipped by a run.
  const auto roots = backup::selected_folder_paths(app, backup::load_backup_settings(app));
  // Four choices give two folders to walk: the second "documents" adds nothing and the videos
  // folder does not exist. Each root pairs a path with the label its keys begin with.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].second, "Documents");
  EXPECT_EQ(roots[1].second, "Dudadu");
}

TEST_F(BackupSettingsTest, TheDesktopsUserFoldersAreFoundWhereItNamesThem) {
  ::unsetenv("XDG_CONFIG_HOME");
  const auto elsewhere = temp / "ailleurs" / "Musique";
  for (const char* folder : {"Bureau", "Images", "Vidéos"}) std::filesystem::create_directories(home / folder);
  std::filesystem::create_directories(elsewhere);
  // Without Movies, the videos row can only be filled by the folder that the file names.
  std::filesystem::remove(home / "Movies");
  std::filesystem::create_directories(home / ".config");
  // Documents is left out on purpose, to show the fallback, and music lies outside the home to
  // show an absolute path. Downloads names the home itself, which is how xdg-user-dirs marks a
  // folder as turned off.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# This file is written by xdg-user-dirs-update\n"
                                                        "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                                                        "XDG_PICTURES_DIR=\"$HOME/Images\"\n"
                                                        "XDG_VIDEOS_DIR=\"$HOME/Vid\xC3\xA9os\"\n"
                                                        "XDG_MUSIC_DIR=\""
                                                     << elsewhere.string()
                                                     << "\"\n"
                                                        "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  auto state = call("dudadu_backup_state", Json::object());
  ASSERT_TRUE(state);
  std::vector<std::string> rows;
  for (const auto& folder : (*state)["folders"]) {
    rows.push_back(folder["key"].get<std::string>() + " " + folder["label"].get<std::string>() + " " +
                   (folder["path"].is_null() ? std::string("null") : folder["path"].get<std::string>()));
  }
  // Keys and labels as ever; the paths the desktop's; a folder it turned off is none,
  // never the whole home; one it does not name is the table's under the home.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "documents Documents " + (home / "Documents").string(),
                      "desktop Dudadu " + (home / "Bureau").string(),
                      "pictures Images " + (home / "Images").string(),
                      "videos Vidéos " + (home / "Vidéos").string(),
                      "music Musique " + elsewhere.string(),
                      "downloads Téléchargements null",
                  }));

  // $XDG_CONFIG_HOME, when absolute, holds the file instead.
  const auto config = temp / "config";
  std::filesystem::create_directories(config);
  // This file names downloads alone. The two files are not merged: downloads is found though the
  // other file turned it off, and the desktop falls back to home / "Desktop" though the other file
  // says Bureau.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Bureau\"\n";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(backup::resolve_backup_folder(app, "downloads"), home / "Bureau");
  EXPECT_EQ(backup::resolve_backup_folder(app, "desktop"), home / "Desktop");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(BackupSettingsTest, TheFoldersAreTheOnesTheSystemNames) {
  // The environment's HOME stays the fixture's: only the placed folders may count.
  const auto other = temp / "autre";
  // Only three of the folders exist under this home, so pictures and videos have nothing to fall
  // back on.
  for (const char* folder : {"Documents", "Desktop", "Sons"}) std::filesystem::create_directories(other / folder);
  auto folders = std::make_shared<platform::FakeUserFolders>();
  folders->set_home(other);
  folders->name_folder(platform::StandardFolder::Music, other / "Sons");
  folders->name_folder(platform::StandardFolder::Downloads, other);  // turned off
  app.provide<platform::UserFolders>(folders);
  const auto paths = [&] {
    std::vector<std::string> rows;
    // The rows come from the program's own table, so the expected lists depend on its order:
    // documents, desktop, pictures, videos, music, downloads.
    for (const auto& row : backup::backup_folder_choices) {
      auto path = backup::resolve_backup_folder(app, row.key);
      rows.push_back(path ? path->string() : "null");
    }
    return rows;
  };
  EXPECT_EQ(paths(), (std::vector<std::string>{(other / "Documents").string(), (other / "Desktop").string(), "null",
                                               "null", (other / "Sons").string(), "null"}));
  choose({"documents", "music", "downloads"});
  const auto roots = backup::selected_folder_paths(app, backup::load_backup_settings(app));
  // Three are chosen and two remain, as downloads names the home itself. The label stays "Musique"
  // although the folder on disk is called Sons.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1], std::make_pair(other / "Sons", std::string("Musique")));

  // A system that names no home folder has none of the six.
  folders->set_home(std::nullopt);
  // Music was given a folder of its own above, yet without a home it has none either. The change
  // also shows that folders are looked up afresh on each call.
  EXPECT_EQ(paths(), std::vector<std::string>(6, "null"));
}

TEST_F(BackupSettingsTest, TheStateReadsTheEntitlement) {
  sign_in();
  // Each value is judged alone: a "used" of 1.5 becomes null and is not rounded, while "allowed"
  // and "quota" beside it survive. An answer that is not an object leaves all three null.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"allowed", true}, {"used", 1.5}, {"quota", 1000}}, R"([true,null,1000])"},
      {Json{{"allowed", "oui"}, {"used", -1}, {"quota", "x"}}, R"([null,null,null])"},
      {Json::array(), R"([null,null,null])"},
  };
  for (const auto& [entitlement, expected] : cases) {
    // The current knobs are copied and one is changed, so the other routes keep answering as the
    // fixture set them up.
    auto knobs = backup_routes->knobs();
    knobs.entitlement = entitlement;
    backup_routes->set_knobs(knobs);
    auto state = call("dudadu_backup_state", Json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ(to_json_text(Json{(*state)["allowed"], (*state)["used"], (*state)["quota"]}), expected);
    EXPECT_TRUE((*state)["message"].is_null());
    EXPECT_EQ((*state)["computer"], "Poste test");
    EXPECT_EQ((*state)["running"], false);
  }
}

TEST_F(BackupSettingsTest, ConfigureRefusesMalformedArguments) {
  // "enabled" is missing here, and in the next call "folders" is a single text where a list is
  // needed. Both are refused before anything is saved, so the file is not even created.
  EXPECT_FALSE(call("dudadu_backup_configure", Json{{"folders", Json::array()}}));
  EXPECT_FALSE(call("dudadu_backup_configure", Json{{"enabled", true}, {"folders", "documents"}}));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace velmo::care_test
