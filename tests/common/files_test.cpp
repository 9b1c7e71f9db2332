/*
 * Checks how files are read under a size cap, replaced atomically, written in place and moved
 * aside when damaged, on a real folder made anew for each fixture test. Results are judged twice:
 * by the returned value or error kind, and by what is left on disk, so a refused call must also
 * leave its surroundings as they were. Pipes, devices and links stand in for regular files to show
 * that calls neither block nor write through them. One test filters a system call in a thread of
 * its own, to act like a file system without that feature.
 */
#include "common/files.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/held_by_pipe.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test_support::ends_without_waiting_on;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/velmo-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  // remove_all deletes links themselves and does not follow them, so tests may leave links behind.
  void TearDown() override { fs::remove_all(folder_); }

  // A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
  // proves that the file exists.
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Directory order is unspecified, hence the sort. Comparing the whole list reveals a temporary
  // file left beside the target.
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
  // Only the last extension is replaced, so "json.tmp" restores the "json" it removed and adds to
  // it.
  EXPECT_EQ(sibling_path("/d/dudadu-sauvegarde-index.json", "json.tmp"), "/d/dudadu-sauvegarde-index.json.tmp");
}

TEST_F(Files, AtomicWriteReplacesTheWholeFileAndLeavesNoSibling) {
  const fs::path target = folder_ / "dudadu-preferences.json";
  // The first body is far longer than the second, so any remainder of it would show in the
  // comparison below.
  ASSERT_TRUE(write_file_atomic(target, std::string(10000, 'o')).has_value());
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":1}").has_value());
  EXPECT_EQ(content_of(target), "{\"v\":1}");
  EXPECT_EQ(names(), (std::vector<std::string>{"dudadu-preferences.json"}));

  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // The mask 0077 covers the group and other bits; all of them must be clear.
  EXPECT_EQ(info.st_mode & 0077, 0u);  // owner-only by default
}

TEST_F(Files, AtomicWriteRefusesAnOversizedBodyBeforeTouchingTheDisk) {
  const fs::path target = folder_ / "dudadu-health.json";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  // One byte over the cap. The cap itself is allowed, as the 65536-byte write at the end of this
  // test shows.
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
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // write is tried. The content also shows that the folder was not emptied or swapped.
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
  // One byte too many is an error, not a read cut to 99 bytes: a caller never mistakes a truncated
  // file for a whole one.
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
  // Linux lets a folder be opened for reading and fails only the read itself, so a successful open
  // proves nothing. The stale ENOENT set above would turn into NotFound if errno were consulted
  // without a fresh failure.
  const auto folder = read_file_capped(folder_, 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, FileError::Kind::Io);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory) << folder.error().message();
}

TEST_F(Files, InPlaceWriteCreatesOrTruncates) {
  const fs::path path = folder_ / "device-id";
  // The longer text goes first: without truncation the second write would leave
  // "VR-1ONGER-CONTENT".
  ASSERT_TRUE(write_file_in_place(path, "VR-LONGER-CONTENT").has_value());
  ASSERT_TRUE(write_file_in_place(path, "VR-1").has_value());
  EXPECT_EQ(content_of(path), "VR-1");
  EXPECT_FALSE(write_file_in_place(folder_ / "missing" / "x", "a").has_value());
}

// A named pipe, a device or a link at a state file's path never holds its reader or writer,
// and nothing is written through the link.
TEST_F(Files, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const fs::path fifo = folder_ / "agent-local-stop.json";
  // Opening a pipe normally waits until the other end is opened too, and nobody opens it here, so
  // a plain open would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Carries the error out of the lambda, so that finishing in time and failing for the right
  // reason are checked separately.
  std::optional<FileError> read_error;
  EXPECT_TRUE(ends_without_waiting_on(fifo, [&] {
    auto read = read_file_capped(fifo, 100);
    if (!read) read_error = read.error();
  }));
  ASSERT_TRUE(read_error.has_value());
  EXPECT_EQ(read_error->kind, FileError::Kind::Io);
  // This device never ends, so reading it would pass any cap. Io instead of TooLarge shows that it
  // is refused for what it is, not for its size.
  EXPECT_EQ(read_file_capped("/dev/zero", 100).error().kind, FileError::Kind::Io);

  const fs::path link_to_fifo = folder_ / "device-id";
  fs::create_symlink(fifo, link_to_fifo);
  // Starts as true so that the false expected below has to come from the call.
  bool in_place_written = true;
  EXPECT_TRUE(ends_without_waiting_on(fifo, [&] { in_place_written = write_file_in_place(fifo, "x").has_value(); }));
  EXPECT_FALSE(in_place_written);
  EXPECT_TRUE(
      ends_without_waiting_on(fifo, [&] { in_place_written = write_file_in_place(link_to_fifo, "x").has_value(); }));
  EXPECT_FALSE(in_place_written);
  // Starts as the outcome that must not occur, for the same reason.
  PrivateWrite private_write = PrivateWrite::Written;
  EXPECT_TRUE(ends_without_waiting_on(fifo, [&] { private_write = write_private_file(fifo, "x", false); }));
  EXPECT_EQ(private_write, PrivateWrite::NotOpened);

  // A link to another file, or to a place that does not exist yet, is not written through.
  const fs::path other = folder_ / "other-file";
  std::ofstream(other) << "other";
  const fs::path linked = folder_ / "linked-id";
  fs::create_symlink(other, linked);
  EXPECT_FALSE(write_file_in_place(linked, "VR-1").has_value());
  EXPECT_EQ(content_of(other), "other");
  const fs::path dangling = folder_ / "dangling-id";
  // A plain creating open follows such a link and makes the file it points to, so the absence of
  // "outside" is what matters here.
  fs::create_symlink(folder_ / "outside", dangling);
  EXPECT_FALSE(write_file_in_place(dangling, "VR-1").has_value());
  EXPECT_FALSE(fs::exists(folder_ / "outside"));
}

// Whatever stands at a damaged state file's path goes aside whole, each time under a name
// of its own; a name already taken is never written over.
TEST_F(Files, DamagedEntriesAreKeptAsideUnderNamesOfTheirOwn) {
  // The mark and number go before the extension, which stays last; a name without an extension
  // gets them at its end.
  EXPECT_EQ(damaged_entry_path("/d/agent-local-stop.json", 42), "/d/agent-local-stop.damaged-42.json");
  EXPECT_EQ(damaged_entry_path("/d/velmo-dudadu", 42), "/d/velmo-dudadu.damaged-42");

  const fs::path path = folder_ / "dudadu-sauvegarde.json";
  std::ofstream(path) << "first";
  std::ofstream(folder_ / "dudadu-sauvegarde.damaged-100.json") << "earlier";
  // 100 is taken by the earlier file, so the number counts up to 101. The next two calls start
  // from 100 again and end at 102 and 103.
  EXPECT_EQ(keep_damaged_entry_aside(path, 100), folder_ / "dudadu-sauvegarde.damaged-101.json");
  fs::create_directory(path);
  std::ofstream(path / "inside") << "in a folder";
  EXPECT_EQ(keep_damaged_entry_aside(path, 100), folder_ / "dudadu-sauvegarde.damaged-102.json");
  // The link's target does not exist. The link itself must move, so an existence check that
  // follows links would wrongly find nothing to keep.
  fs::create_symlink(folder_ / "nowhere", path);
  EXPECT_EQ(keep_damaged_entry_aside(path, 100), folder_ / "dudadu-sauvegarde.damaged-103.json");

  // symlink_status looks at the link itself; exists(path) would be false for this dangling link
  // even if it had never moved.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(content_of(folder_ / "dudadu-sauvegarde.damaged-100.json"), "earlier");
  EXPECT_EQ(content_of(folder_ / "dudadu-sauvegarde.damaged-101.json"), "first");
  EXPECT_EQ(content_of(folder_ / "dudadu-sauvegarde.damaged-102.json" / "inside"), "in a folder");
  EXPECT_TRUE(fs::is_symlink(folder_ / "dudadu-sauvegarde.damaged-103.json"));
  EXPECT_FALSE(keep_damaged_entry_aside(path, 100).has_value()) << "nothing left to move";
}

// In the calling thread only, renameat2 with flags answers EINVAL, as it does on NFS and
// CIFS; false when the filter could not be installed.
bool refuse_rename_flags_in_this_thread() {
  // The first test lets every call but renameat2 jump three steps to ALLOW. For renameat2 the
  // fifth argument, its flags, is loaded: zero skips one step to ALLOW, anything else falls into
  // the EINVAL answer. Plain renames therefore keep working. The jump counts are relative, so
  // adding or removing an instruction means recounting them.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The order matters: without privileges the kernel accepts a filter only after no-new-privileges
  // is set. Neither can be undone, so call this only in a thread that is about to end.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(Files, DamagedEntriesGoAsideWhereRenamesCannotRefuseToReplace) {
  const fs::path marker = folder_ / "agent-local-stop.json";
  std::ofstream(marker) << "{";
  // Takes the first name that will be tried. A plain rename would silently replace this file, so
  // its content is checked at the end.
  std::ofstream(folder_ / "agent-local-stop.damaged-7.json") << "earlier";
  const fs::path engine_folder = folder_ / "velmo-dudadu";
  fs::create_directory(engine_folder);
  std::optional<fs::path> marker_aside;
  std::optional<fs::path> folder_aside;
  bool filtered = false;
  // The filter lasts as long as its thread, so a separate one keeps it away from the other tests.
  // Results leave through the locals above, which are read only after the join.
  std::thread nfs_like([&] {
    filtered = refuse_rename_flags_in_this_thread();
    if (!filtered) return;
    // The filter holds: renaming without replacing is refused as such a file system does.
    errno = 0;
    // Neither path exists, so without the filter the answer would be ENOENT; EINVAL can only mean
    // that the filter is at work.
    if (::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_NOREPLACE) == 0 || errno != EINVAL)
      filtered = false;
    marker_aside = keep_damaged_entry_aside(marker, 7);
    folder_aside = keep_damaged_entry_aside(engine_folder, 7);
  });
  nfs_like.join();
  // Comes before the other checks, since without the filter the moves may not have been tried at
  // all.
  ASSERT_TRUE(filtered) << "no system-call filter in this thread";
  EXPECT_EQ(marker_aside, folder_ / "agent-local-stop.damaged-8.json");
  EXPECT_EQ(content_of(folder_ / "agent-local-stop.damaged-8.json"), "{");
  EXPECT_EQ(content_of(folder_ / "agent-local-stop.damaged-7.json"), "earlier");
  EXPECT_FALSE(fs::exists(marker));
  // The folder keeps number 7 because "velmo-dudadu.damaged-7" is free; the marker's taken name
  // has another stem and extension.
  EXPECT_EQ(folder_aside, folder_ / "velmo-dudadu.damaged-7") << "a folder cannot be linked: renamed to a free name";
  EXPECT_TRUE(fs::is_directory(folder_ / "velmo-dudadu.damaged-7"));
  EXPECT_FALSE(fs::exists(engine_folder));
}

}  // namespace
}  // namespace velmo
