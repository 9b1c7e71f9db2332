/*
 * Runs app_data_folder against a temporary root and checks the three things it answers for: the
 * path, the 0700 mode and the error text. The same FixedPaths object serves both as the resolver
 * and, through fail_with, as the source of a failed resolution. Tests compare whole error strings,
 * so the French prefixes and the system text after them are part of what is pinned here.
 */
#include "core/data_folder.h"

#include <memory>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "platform/fake/fixed_paths.h"

namespace velmo::core {
namespace {

using testing::TempFolder;

constexpr std::string_view cannot_create = "Impossible de créer le dossier Velmo Remote : ";

class DataFolder : public ::testing::Test {
 protected:
  // Declared first because root, expected and paths are each built from the member before them,
  // and members initialise in declaration order.
  TempFolder temp;
  // The root stands for "Library/Application Support", which may not exist yet.
  std::filesystem::path root = temp.path() / "Library" / "Application Support";
  std::filesystem::path expected = root / "fr.velmo.dudadu";
  platform::FixedPaths paths{root};
};

TEST_F(DataFolder, CreatesTheFolderAndMissingParents) {
  const auto folder = app_data_folder(paths);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_EQ(testing::mode_of(expected), 0700u) << "the folder holds the journal and health records";
}

// What the folder holds stays; who may read it narrows to its owner.
TEST_F(DataFolder, AnExistingFolderKeepsItsFilesAndIsNarrowedToItsOwner) {
  for (const unsigned mode : {0755u, 0770u, 0700u}) {
    // Does nothing when the folder is already there, so the second and third rounds start from the
    // folder left by the round before. The chmod then sets the starting mode exactly, whatever the
    // umask.
    std::filesystem::create_directories(expected);
    ::chmod(expected.c_str(), mode);
    testing::write_bytes(expected / "device-id", "abc");
    const auto folder = app_data_folder(paths);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(testing::mode_of(expected), 0700u) << std::oct << mode;
    EXPECT_EQ(testing::read_bytes(expected / "device-id"), "abc");
  }
}

TEST_F(DataFolder, PlainFileInTheWayIsReportedAndLeftAlone) {
  struct Case {
    std::filesystem::path file;
    std::string system_text;
  };
  // A file at the folder's own path gives "File exists"; a file where its parent should be gives
  // "Not a directory".
  const Case cases[] = {
      {expected, "File exists"},
      {root, "Not a directory"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh tree, since the first leaves root as a directory and the second
    // needs a plain file there.
    std::filesystem::remove_all(temp.path() / "Library");
    std::filesystem::create_directories(c.file.parent_path());
    testing::write_bytes(c.file, "keep me");
    const auto folder = app_data_folder(paths);
    ASSERT_FALSE(folder) << c.file;
    EXPECT_EQ(folder.error(), std::string(cannot_create) + c.system_text);
    EXPECT_EQ(testing::read_bytes(c.file), "keep me");
  }
}

TEST_F(DataFolder, EveryCallCreatesAgain) {
  ASSERT_TRUE(app_data_folder(paths));
  testing::write_bytes(expected / "dudadu-health.json", "{}");
  std::filesystem::remove_all(expected);
  const auto folder = app_data_folder(paths);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(std::filesystem::is_empty(expected));
}

TEST_F(DataFolder, UnresolvedFolderCarriesTheResolverText) {
  paths.fail_with("unknown path");
  EXPECT_EQ(app_data_folder(paths).error(), "Impossible de déterminer le dossier Velmo Remote : unknown path");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Library"));
}

TEST_F(DataFolder, AppUsesThePlacedResolver) {
  App app;
  EXPECT_TRUE(app_data_folder(app).error().starts_with("Impossible de déterminer le dossier Velmo Remote : "));
  app.provide<platform::Paths>(std::make_shared<platform::FixedPaths>(root));
  EXPECT_EQ(app_data_folder(app).value(), expected);
}

}  // namespace
}  // namespace velmo::core
