// The settings file, the folder choices, the computer name, the state answer and the
// configure command.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_commands.h"
#include "backup/backup_settings.h"
#include "backup/backup_state.h"
#include "backup/care_fixture.h"
#include "common/files.h"

namespace velmo::care_test {
namespace {

using backup::Settings;

class BackupSettingsTest : public CareFixture {
 protected:
  std::filesystem::path file() const { return data_dir / "dudadu-sauvegarde.json"; }
  core::CommandAnswer call(std::string_view name, const Json& args) {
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
  EXPECT_EQ(*text,
            "{\n  \"enabled\": true,\n  \"folders\": [\n    \"documents\"\n  ],\n  \"lastAttemptMs\": null,\n"
            "  \"lastSuccessMs\": null,\n  \"lastFailureMs\": null,\n  \"lastBytes\": null,\n  \"lastSent\": 4,\n"
            "  \"lastFailed\": null,\n  \"lastError\": null,\n  \"lastMessage\": null,\n  \"deviceKey\": null\n}");
  EXPECT_EQ(backup::load_backup_settings(app), settings);
  EXPECT_EQ(backup::cached_backup_settings(), settings);
}

TEST_F(BackupSettingsTest, AnUnreadableFileGivesTheDefaultsAndStays) {
  const std::vector<std::string> unreadable = {
      R"({"enabled":true,"enabled":false})", R"({"lastBytes":-1})", R"({"enabled":"oui"})",
      R"({"folders":["documents",3]})",     R"({"lastSent":1.5})", R"({"enabled":true} x)", "[]", ""};
  for (const auto& text : unreadable) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(backup::load_backup_settings(app), Settings{}) << text;
    EXPECT_EQ(read_file_capped(file(), 65'536).value_or("?"), text);
  }
  ASSERT_TRUE(write_file_in_place(file(), R"(  {"enabled":true,"autre":{"x":1},"lastError":null}  )"));
  EXPECT_TRUE(backup::load_backup_settings(app).enabled);
}

TEST_F(BackupSettingsTest, AReadThatOverlapsWritesNeverFallsBackToTheDefaults) {
  choose({"documents", "music"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 0; !stop.load(); ++i) {
      (void)backup::update_backup_settings(app, [i](Settings& s) { s.last_attempt_ms = i; });
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(backup::load_backup_settings(app).folders, (std::vector<std::string>{"documents", "music"}));
  }
  stop.store(true);
  writer.join();
}

TEST_F(BackupSettingsTest, ComputerNameRules) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::string expected;
  };
  for (const auto& c : {Case{"   ", "serveur", "Mon ordinateur"}, Case{nullptr, nullptr, "Mon ordinateur"},
                        Case{nullptr, "  portable  ", "portable"}, Case{"Bureau", "autre", "Bureau"}}) {
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    EXPECT_EQ(backup::backup_computer_name(), c.expected);
  }
}

TEST_F(BackupSettingsTest, ConfigureKeepsKnownKeysAndCollapsesNeighbours) {
  std::filesystem::remove(home / "Movies");
  auto state = call("dudadu_backup_configure",
                    Json{{"enabled", true}, {"folders", {"documents", "documents", "inconnu", "desktop", "documents", "videos"}}});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["settings"]["folders"], Json({"documents", "desktop", "documents", "videos"}));
  EXPECT_EQ((*state)["settings"]["enabled"], true);
  const auto& folders = (*state)["folders"];
  ASSERT_EQ(folders.size(), 6u);
  EXPECT_EQ(to_json_text(folders[1]), to_json_text(Json{{"key", "desktop"}, {"label", "Dudadu"},
                                                        {"path", (home / "Desktop").string()}, {"selected", true}}));
  EXPECT_TRUE(folders[3]["path"].is_null());
  EXPECT_TRUE(folders[3]["selected"]);
  EXPECT_EQ((*state)["message"], "Connectez-vous avec Velmo ID.");
  EXPECT_TRUE((*state)["allowed"].is_null());
  // A missing folder is skipped by a run.
  const auto roots = backup::selected_folder_paths(backup::load_backup_settings(app));
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].second, "Documents");
  EXPECT_EQ(roots[1].second, "Dudadu");
}

TEST_F(BackupSettingsTest, TheStateReadsTheEntitlement) {
  sign_in();
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"allowed", true}, {"used", 1.5}, {"quota", 1000}}, R"([true,null,1000])"},
      {Json{{"allowed", "oui"}, {"used", -1}, {"quota", "x"}}, R"([null,null,null])"},
      {Json::array(), R"([null,null,null])"},
  };
  for (const auto& [entitlement, expected] : cases) {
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
  EXPECT_FALSE(call("dudadu_backup_configure", Json{{"folders", Json::array()}}));
  EXPECT_FALSE(call("dudadu_backup_configure", Json{{"enabled", true}, {"folders", "documents"}}));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace velmo::care_test
