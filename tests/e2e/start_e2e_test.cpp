// The real program's start against what a home may hold: launches given another runtime
// folder or none, a copy that holds the data folder without answering, and a data folder
// whose entries are in the way (a named pipe as the local-stop marker, the web engine's
// stores as a file and a link, a folder others may read), and a folder of the program's
// name in the runtime folder that another user made.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace velmo::e2e {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

std::size_t entries_named(const fs::path& folder, const std::string& prefix) {
  std::size_t found = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    found += entry.path().filename().string().starts_with(prefix);
  }
  return found;
}

// Closes the one window and waits for the program to end by itself.
void close_and_wait(DesktopSession& session, Child& app) {
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_EQ(app.wait_for_exit(kStateLimit), 0) << read_text(session.root() / "app.log");
}

TEST(StartE2E, LaunchesWithAnotherRuntimeFolderOrNoneHandOverToTheRunningCopy) {
  DesktopSession session(false);
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit))
      << read_text(session.root() / "app.log");

  const fs::path other_runtime = session.root() / "other-runtime";
  fs::create_directory(other_runtime);
  ::chmod(other_runtime.c_str(), 0700);
  auto other = session.launch_executable(
      "/usr/bin/env", {"XDG_RUNTIME_DIR=" + other_runtime.string(), VELMO_APP_EXECUTABLE}, "other.log");
  EXPECT_EQ(other->wait_for_exit(kStateLimit), 0) << "a second copy ran beside the first:\n"
                                                  << read_text(session.root() / "other.log");
  auto none = session.launch_executable("/usr/bin/env", {"-u", "XDG_RUNTIME_DIR", VELMO_APP_EXECUTABLE}, "none.log");
  EXPECT_EQ(none->wait_for_exit(kStateLimit), 0) << read_text(session.root() / "none.log");

  EXPECT_TRUE(app->running());
  close_and_wait(session, *app);
}

// A copy that holds the data folder and answers nothing: the start ends, says so, and the
// journal it leaves is the user's alone.
TEST(StartE2E, AStartRefusedBesideAFrozenHolderLeavesAPrivateJournal) {
  DesktopSession session(false);
  fs::create_directories(session.data_folder());
  const int held = ::open((session.data_folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto app = session.launch({}, "app.log");
  const auto code = app->wait_for_exit(kStateLimit);
  ::close(held);
  ASSERT_TRUE(code.has_value()) << "the start ran beside the copy holding its data folder";
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_text(session.root() / "app.log").find("Mon Velmo est déjà ouvert mais ne répond pas."),
            std::string::npos)
      << read_text(session.root() / "app.log");
  const fs::path journal = session.data_folder() / "dudadu-diagnostics.jsonl";
  EXPECT_NE(read_text(journal).find(R"("outcome":"NOT_ANSWERING")"), std::string::npos);
  EXPECT_EQ(mode_of(journal), 0600u);
}

TEST(StartE2E, EntriesInTheWayAreSetAsideAndTheProgramRuns) {
  DesktopSession session(false);
  const fs::path data = session.data_folder();
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_EQ(::mkfifo((data / "agent-local-stop.json").c_str(), 0600), 0);
  const fs::path engine_data = session.home() / ".local" / "share" / "velmo-dudadu";
  std::ofstream(engine_data) << "a file in the store's place";
  const fs::path engine_cache = session.home() / ".cache" / "velmo-dudadu";
  fs::create_directories(engine_cache.parent_path());
  fs::create_symlink(session.root() / "nowhere", engine_cache);

  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit))
      << read_text(session.root() / "app.log");
  EXPECT_TRUE(eventually([&] { return session.screen().window_colours(main_window_title) > 64; }, kStateLimit));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(entries_named(data, "agent-local-stop.damaged-"), 1u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(engine_data)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(engine_cache)));
  EXPECT_EQ(entries_named(engine_data.parent_path(), "velmo-dudadu.damaged-"), 1u);
  EXPECT_EQ(entries_named(engine_cache.parent_path(), "velmo-dudadu.damaged-"), 1u);
  EXPECT_TRUE(app->running());
  close_and_wait(session, *app);
}

// A folder nobody may change, root included, for as long as it lives (where the file
// system has the flag).
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    set(true);
  }
  ~ImmutableFolder() {
    set(false);
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

 private:
  void set(bool on) const {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
  }
  int fd_ = -1;
};

// Another user made the program's folder in the runtime folder: the hand-over socket goes
// elsewhere, and the icon's image lives in the program's own cache folder, so a start in
// the background has its icon with the program's own image, keeps its window hidden and
// writes nothing in the other user's folder.
TEST(StartE2E, ARuntimeFolderOfAnotherUserLeavesTheIconItsOwnImage) {
  DesktopSession session(true);
  const fs::path foreign = session.root() / "runtime" / "fr.velmo.dudadu";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "the suite runs as root, to give the folder away";
  // Root may write in anyone's folder: made immutable, it is closed to the program as
  // another user's folder is to a user.
  const ImmutableFolder closed(foreign);

  auto app = session.launch({"--background"}, "app.log");
  ASSERT_TRUE(eventually([&] { return !session.services().status_items().empty(); }, kStateLimit))
      << "no icon; the output:\n"
      << read_text(session.root() / "app.log");
  const fs::path image_folder = session.home() / ".cache" / "fr.velmo.dudadu";
  EXPECT_TRUE(fs::is_regular_file(image_folder / "velmo-dudadu-tray.png"));
  EXPECT_EQ(mode_of(image_folder), 0700u);
  EXPECT_TRUE(fs::is_empty(foreign)) << "nothing is written in the other user's folder";
  EXPECT_FALSE(session.screen().window_shown(main_window_title));
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace velmo::e2e
