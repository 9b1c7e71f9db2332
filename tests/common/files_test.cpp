#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path folder_;
};

TEST(SiblingPath, ReplacesOrAddsTheExtension) {
  EXPECT_EQ(sibling_path("/d/dudadu-preferences.json", "pending"), "/d/dudadu-preferences.pending");
  EXPECT_EQ(sibling_path("/d/x", "pending"), "/d/x.pending");
  EXPECT_EQ(sibling_path("/d/dudadu-sauvegarde-index.json", "json.tmp"), "/d/dudadu-sauvegarde-index.json.tmp");
}

TEST_F(Files, AtomicWriteReplacesTheWholeFileAndLeavesNoSibling) {
  const fs::path target = folder_ / "dudadu-preferences.json";
  ASSERT_TRUE(write_file_atomic(target, std::string(10000, 'o')).has_value());
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":1}").has_value());
  EXPECT_EQ(content_of(target), "{\"v\":1}");
  EXPECT_EQ(names(), (std::vector<std::string>{"dudadu-preferences.json"}));

  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);  // owner-only by default
}

TEST_F(Files, AtomicWriteRefusesAnOversizedBodyBeforeTouchingTheDisk) {
  const fs::path target = folder_ / "dudadu-health.json";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  const auto refused = write_file_atomic(target, std::string(65537, 'x'), {.max_bytes = 65536});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FileError::Kind::TooLarge);
  EXPECT_EQ(content_of(target), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"dudadu-health.json"}));
  EXPECT_TRUE(write_file_atomic(target, std::string(65536, 'x'), {.max_bytes = 65536}).has_value());
}

TEST_F(Files, AFailedAtomicWriteKeepsTheTargetAndRemovesTheSibling) {
  // A folder in the target's place cannot be renamed over.
  const fs::path target = folder_ / "state.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  const auto failed = write_file_atomic(target, "new");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, FileError::Kind::Io);
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_EQ(content_of(target / "inside"), "kept");
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json"}));

  // A missing folder: nothing is created anywhere.
  EXPECT_FALSE(write_file_atomic(folder_ / "missing" / "state.json", "new").has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json"}));
}

TEST_F(Files, CappedReadAtAndPastTheCap) {
  const fs::path path = folder_ / "f";
  std::ofstream(path) << std::string(100, 'a');
  EXPECT_EQ(read_file_capped(path, 100).value(), std::string(100, 'a'));
  const auto over = read_file_capped(path, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, FileError::Kind::TooLarge);
  EXPECT_EQ(read_file_capped(path, 1u << 20).value().size(), 100u);

  // Files whose size the system does not announce are still capped.
  EXPECT_EQ(read_file_capped("/proc/self/status", 10).error().kind, FileError::Kind::TooLarge);
  EXPECT_TRUE(read_file_capped("/proc/self/status", 1u << 20).has_value());
}

TEST_F(Files, CappedReadTellsAMissingFileFromOtherErrors) {
  const auto missing = read_file_capped(folder_ / "absent", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileError::Kind::NotFound);
  // A folder: the error says so, whatever errno an earlier call left behind.
  errno = ENOENT;
  const auto folder = read_file_capped(folder_, 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, FileError::Kind::Io);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory) << folder.error().message();
}

TEST_F(Files, InPlaceWriteCreatesOrTruncates) {
  const fs::path path = folder_ / "device-id";
  ASSERT_TRUE(write_file_in_place(path, "VR-LONGER-CONTENT").has_value());
  ASSERT_TRUE(write_file_in_place(path, "VR-1").has_value());
  EXPECT_EQ(content_of(path), "VR-1");
  EXPECT_FALSE(write_file_in_place(folder_ / "missing" / "x", "a").has_value());
}

}  // namespace
}  // namespace velmo
