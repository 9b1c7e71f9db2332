// Installing an update archive: what extraction keeps, what it refuses, and that a refused
// archive or a swap leaves the running installation whole.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "updates/updates_fixture.h"

#include "platform/linux/self_update.h"
#include "platform/linux/update_archive.h"
#include "updates/archive_builder.h"

namespace velmo::updates_test {
namespace {

namespace fs = std::filesystem;
using Kind = TarEntry::Kind;

class UpdateArchiveTest : public ::testing::Test {
 protected:
  UpdateArchiveTest() {
    std::string pattern = (fs::temp_directory_path() / "velmo-archive-XXXXXX").string();
    temp = mkdtemp(pattern.data());
    installed = temp / "velmo-dudadu";
    fs::create_directories(installed / "share");
    std::ofstream(installed / "velmo-dudadu") << "old program";
    fs::permissions(installed / "velmo-dudadu", fs::perms::owner_all);
    std::ofstream(installed / "share" / "notes") << "old notes";
  }
  ~UpdateArchiveTest() override {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }

  platform::LinuxSelfUpdate plugin() {
    platform::LinuxSelfUpdateSettings settings;
    settings.install_folder = installed;
    return platform::LinuxSelfUpdate(settings);
  }
  bool old_installation_is_whole() {
    return read_whole(installed / "velmo-dudadu") == "old program" &&
           read_whole(installed / "share" / "notes") == "old notes";
  }
  // Only the installation remains beside itself (no staging folder left behind).
  std::vector<std::string> siblings() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path temp;
  fs::path installed;
};

TEST_F(UpdateArchiveTest, ANewArchiveIsExtractedAndSwappedInWithItsModes) {
  const std::string archive = make_tarball({
      {"./", Kind::Folder, "", 0755},
      {"./velmo-dudadu", Kind::File, "new program", 04755},
      {"./share/", Kind::Folder, "", 0777},
      {"./share/licence.txt", Kind::File, "OFL", 0666},
      {"./share/current", Kind::Symlink, "", 0777, "licence.txt"},
      {"./share/copy", Kind::Hardlink, "", 0644, "share/licence.txt"},
      {"lib/deep/inside/file", Kind::File, "deep", 0600},
  });
  ASSERT_TRUE(plugin().install({}, archive));

  EXPECT_EQ(read_whole(installed / "velmo-dudadu"), "new program");
  EXPECT_EQ(read_whole(installed / "share" / "current"), "OFL");
  EXPECT_EQ(read_whole(installed / "share" / "copy"), "OFL");
  EXPECT_EQ(read_whole(installed / "lib" / "deep" / "inside" / "file"), "deep");
  EXPECT_FALSE(fs::exists(installed / "share" / "notes"));  // the old content is gone
  struct stat info {};
  ASSERT_EQ(::stat((installed / "velmo-dudadu").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // no set-user-id
  ASSERT_EQ(::stat((installed / "share" / "licence.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);  // no write for others
  EXPECT_EQ(siblings(), std::vector<std::string>{"velmo-dudadu"});
}

TEST_F(UpdateArchiveTest, AnUnsafeOrUnusableArchiveLeavesTheRunningInstallationUntouched) {
  const TarEntry program{"velmo-dudadu", Kind::File, "new program", 0755};
  struct Case {
    const char* name;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {"an absolute path", make_tarball({program, {"/tmp/velmo-escape", Kind::File, "x"}})},
      {"a .. component", make_tarball({program, {"share/../../escape", Kind::File, "x"}})},
      {"a link to an absolute path", make_tarball({program, {"etc", Kind::Symlink, "", 0777, "/etc"}})},
      {"a link out of the folder", make_tarball({program, {"share/up", Kind::Symlink, "", 0777, "../../outside"}})},
      {"a file through a link",
       make_tarball({program, {"share", Kind::Symlink, "", 0777, "."}, {"share/x", Kind::File, "x"}})},
      {"a hard link out of the folder", make_tarball({program, {"copy", Kind::Hardlink, "", 0644, "../outside"}})},
      {"a device file", make_tarball({program, {"null", Kind::CharDevice}})},
      {"a pipe", make_tarball({program, {"pipe", Kind::Fifo}})},
      {"no program", make_tarball({{"share/licence.txt", Kind::File, "OFL"}})},
      {"a program that is a link",
       make_tarball({{"real", Kind::File, "p", 0755}, {"velmo-dudadu", Kind::Symlink, "", 0777, "real"}})},
      {"a program that cannot run", make_tarball({{"velmo-dudadu", Kind::File, "p", 0644}})},
      {"not gzip", make_tarball({program}, false)},
      {"not an archive", "velmo"},
      {"a cut archive", make_tarball({program, {"big", Kind::File, std::string(100000, 'b')}}).substr(0, 200)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed_now = plugin().install({}, c.archive);
    ASSERT_FALSE(installed_now);
    EXPECT_EQ(installed_now.error().kind, platform::UpdateErrorKind::Install);
    EXPECT_TRUE(old_installation_is_whole());
    EXPECT_EQ(siblings(), std::vector<std::string>{"velmo-dudadu"});
    EXPECT_FALSE(fs::exists("/tmp/velmo-escape"));
    EXPECT_FALSE(fs::exists(temp / "escape"));
  }
}

TEST_F(UpdateArchiveTest, ExtractionStopsAtItsLimits) {
  const fs::path staging = temp / "staging";
  fs::create_directory(staging);
  const std::string many = make_tarball({{"a", Kind::File, "1"}, {"b", Kind::File, "2"}, {"c", Kind::File, "3"}});
  EXPECT_FALSE(platform::extract_update_archive(many, staging, {.max_entries = 2}));
  const std::string large = make_tarball({{"a", Kind::File, std::string(5000, 'a')}});
  EXPECT_FALSE(platform::extract_update_archive(large, staging, {.max_unpacked_bytes = 4096}));
  EXPECT_TRUE(platform::extract_update_archive(large, staging, {.max_unpacked_bytes = 5000}));
}

TEST_F(UpdateArchiveTest, TheRestartStartsTheInstalledProgramWithItsArguments) {
  platform::LinuxSelfUpdateSettings settings;
  settings.install_folder = installed;
  settings.restart_arguments = {"--background"};
  fs::path started;
  std::vector<std::string> argv;
  settings.exec = [&](const fs::path& executable, const std::vector<std::string>& arguments) {
    started = executable;
    argv = arguments;
    return std::string("recorded");
  };
  platform::LinuxSelfUpdate self_update(settings);
  const auto restarted = self_update.restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().kind, platform::UpdateErrorKind::Restart);
  EXPECT_EQ(started, installed / "velmo-dudadu");
  EXPECT_EQ(argv, (std::vector<std::string>{(installed / "velmo-dudadu").string(), "--background"}));
}

// A process killed while it unpacked or swapped leaves a staging folder or the previous
// installation beside the installation; the next start removes them and nothing else.
TEST_F(UpdateArchiveTest, LeftoversOfACutShortInstallationAreRemoved) {
  const auto staging = platform::make_staging_folder(installed);
  ASSERT_TRUE(staging) << staging.error();
  std::ofstream(*staging / "velmo-dudadu") << "half a program";
  fs::create_directories(fs::path(*staging).concat(".previous") / "share");
  fs::create_directories(temp / "velmo-dudadu-data");  // a neighbour of another name stays
  std::ofstream(temp / ".velmo-dudadu-notes") << "stays";
  plugin().remove_leftovers();
  auto names = siblings();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".velmo-dudadu-notes", "velmo-dudadu", "velmo-dudadu-data"}));
  EXPECT_TRUE(old_installation_is_whole());
}

}  // namespace
}  // namespace velmo::updates_test
