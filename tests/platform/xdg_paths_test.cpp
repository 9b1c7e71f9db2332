// The data folder's place on Linux, as the session's environment names it.
#include "platform/linux/xdg_paths.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"

namespace velmo::platform {
namespace {

TEST(XdgPaths, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> folder;  // nullopt: the resolver answers an error
  };
  // A relative or empty XDG_DATA_HOME counts as unset and gives way to HOME. A relative or missing
  // HOME then leaves nothing to build on, and the resolver answers an error.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/fr.velmo.dudadu"},
      {std::nullopt, "/h", "/h/.local/share/fr.velmo.dudadu"},
      {"relative/data", "/h", "/h/.local/share/fr.velmo.dudadu"},
      {"", "/h", "/h/.local/share/fr.velmo.dudadu"},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // One object serves every case while the variables change around it, so the environment has to
  // be read at each call and not in the constructor.
  const XdgPaths paths("fr.velmo.dudadu");
  for (const Case& c : cases) {
    velmo::testing::ScopedEnv data_home("XDG_DATA_HOME", c.xdg_data_home);
    velmo::testing::ScopedEnv home("HOME", c.home);
    const auto folder = paths.app_data_folder();
    if (!c.folder) {
      ASSERT_FALSE(folder) << folder.value();
      EXPECT_FALSE(folder.error().empty());
      continue;
    }
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, *c.folder);
    // The root is the folder without the application's name: "/x/data" for the first case,
    // "/h/.local/share" for the second.
    EXPECT_EQ(paths.app_data_root().value(), std::filesystem::path(*c.folder).parent_path());
  }
}

}  // namespace
}  // namespace velmo::platform
