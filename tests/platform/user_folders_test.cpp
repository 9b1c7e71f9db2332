// The user's folders on Linux: the desktop's "user-dirs.dirs" lines, and the home, the
// named folders and the cloud roots as the environment of a desktop session gives them.
#include "platform/linux/user_folders.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"

namespace velmo::platform {
namespace {

TEST(UserDirsFile, TheLinesAreReadAsTheDesktopWritesThem) {
  const std::filesystem::path h = "/home/camille";
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"XDG_MUSIC_DIR=\"$HOME/Musique\"", h / "Musique"},
      {"  XDG_MUSIC_DIR = \"$HOME/Ma \\\"musique\\\"\"  \r", h / "Ma \"musique\""},
      {"XDG_MUSIC_DIR=\"/srv/musique\"\nXDG_MUSIC_DIR=\"$HOME/Sons\"", h / "Sons"},  // the last one counts
      {"XDG_MUSIC_DIR=\"$HOME\"", h},
      {"#XDG_MUSIC_DIR=\"$HOME/Musique\"", std::nullopt},
      {"XDG_MUSIC_DIRS=\"$HOME/Musique\"", std::nullopt},
      {"XDG_MUSIC_DIR=\"Musique\"", std::nullopt},  // neither $HOME nor absolute
      {"XDG_MUSIC_DIR=\"$HOMEMusique\"", std::nullopt},
      {"XDG_MUSIC_DIR=$HOME/Musique", std::nullopt},  // not quoted
      {"XDG_VIDEOS_DIR=\"$HOME/Vidéos\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dirs_entry(c.text, "XDG_MUSIC_DIR", h), c.expected) << c.text;
}

TEST(LinuxUserFolders, AnswersWhatTheSessionsEnvironmentNames) {
  const velmo::testing::TempFolder folder;
  const auto& temp = folder.path();
  const auto home = temp / "home";
  const auto runtime = temp / "run";
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "OneDrive");
  std::filesystem::create_directories(runtime / "gvfs" / "google-drive:host=gmail.com,user=camille");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Sons\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n";
  using velmo::testing::ScopedEnv;
  const ScopedEnv home_variable("HOME", home.string());
  const ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  const ScopedEnv runtime_variable("XDG_RUNTIME_DIR", runtime.string());
  const LinuxUserFolders folders;

  EXPECT_EQ(folders.home(), home);
  EXPECT_EQ(folders.named_folder(StandardFolder::Music), home / "Sons");
  EXPECT_EQ(folders.named_folder(StandardFolder::Downloads), home);  // turned off
  EXPECT_EQ(folders.named_folder(StandardFolder::Pictures), std::nullopt);
  EXPECT_EQ(
      folders.cloud_roots(),
      (std::vector<CloudRoot>{
          {"OneDrive", home / "OneDrive", CloudRoot::Access::Synced},
          {"Google Drive", runtime / "gvfs/google-drive:host=gmail.com,user=camille", CloudRoot::Access::OnDemand},
      }));

  // An absolute $XDG_CONFIG_HOME holds the file; a relative one is no folder at all.
  std::filesystem::create_directories(temp / "config");
  std::ofstream(temp / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"/srv/images\"\n";
  std::optional<ScopedEnv> config(std::in_place, "XDG_CONFIG_HOME", (temp / "config").string());
  EXPECT_EQ(folders.named_folder(StandardFolder::Pictures), std::filesystem::path("/srv/images"));
  EXPECT_EQ(folders.named_folder(StandardFolder::Music), std::nullopt);
  config.reset();
  const ScopedEnv relative_config("XDG_CONFIG_HOME", "config");
  EXPECT_EQ(folders.named_folder(StandardFolder::Music), home / "Sons");

  // Without a runtime folder, or with a relative one, no mount is looked for.
  const ScopedEnv relative_runtime("XDG_RUNTIME_DIR", "run");
  EXPECT_EQ(folders.cloud_roots(),
            (std::vector<CloudRoot>{{"OneDrive", home / "OneDrive", CloudRoot::Access::Synced}}));

  // An empty HOME is no home: the account's home directory is.
  const ScopedEnv empty_home("HOME", "");
  const auto account_home = folders.home();
  ASSERT_TRUE(account_home);
  EXPECT_FALSE(account_home->empty());
  EXPECT_TRUE(account_home->is_absolute());
}

}  // namespace
}  // namespace velmo::platform
