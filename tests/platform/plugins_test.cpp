// The Linux plugins that can run without a desktop: single instance with hand-over, the
// autostart entry, URL checks, notification text, process waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/linux/autostart.h"
#include "platform/linux/notifier.h"
#include "platform/linux/process.h"
#include "platform/linux/single_instance.h"
#include "platform/url_opener.h"
#include "support/storage_fixture.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

// Drives the plugins against real sockets, folders, pipes and child processes in temporary
// folders. Where a plugin calls back from its own thread, Received or HeldService records the call
// under a mutex and wakes the test, which waits for a count before it reads the record. Those
// recorders are declared before the plugin that calls them, so they outlive it. Environment
// variables and the working folder belong to the whole process, so a test that changes them puts
// them back.
sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Collects the launches handed to the running copy. The callback keeps a pointer to this object,
// so it must live longer than the instance that was given the callback.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;

  SecondInstanceCallback callback() {
    return [this](std::vector<std::string> arguments, std::string folder) {
      std::lock_guard hold(mutex);
      launches.emplace_back(std::move(arguments), std::move(folder));
      changed.notify_all();
    };
  }
  // Returns at once when the count is already reached, so a launch that came before the call is
  // not missed. False means five seconds passed without it.
  bool wait_for(std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return launches.size() >= count; });
  }
};

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheRunningCopy) {
  TempFolder temp;
  const fs::path folder = temp.path() / "instance";
  Received received;
  UnixSocketSingleInstance running(folder);
  // The first copy's own arguments do not go through the callback: launches[0] below is the second
  // start's.
  ASSERT_EQ(running.claim({"/opt/velmo", "--first"}, "/", received.callback()), InstanceClaim::Primary);

  struct stat info {};
  // lstat looks at the folder itself and would show a link as a link. The mask leaves only the
  // permission bits, without the file type.
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Arguments go over unchanged, blanks, quotes and non-ASCII text included.
  const std::vector<std::string> arguments{"/opt/velmo", "--background", "a b \"c\"", "é’"};
  // A start that hands over gets no callback, since it never listens for others.
  UnixSocketSingleInstance second(folder);
  ASSERT_EQ(second.claim(arguments, "/home/user", nullptr), InstanceClaim::HandedOver);
  // The hand-over arrives on another thread, so the record is read only after this wait. No
  // further start is under way until the third claim, so launches can be read without its mutex.
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].first, arguments);
  EXPECT_EQ(received.launches[0].second, "/home/user");

  // The running copy must go on listening after its first hand-over.
  UnixSocketSingleInstance third(folder);
  ASSERT_EQ(third.claim({"/opt/velmo"}, "/tmp", nullptr), InstanceClaim::HandedOver);
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.launches[1].first, std::vector<std::string>{"/opt/velmo"});
}

TEST(SingleInstance, SocketLeftByACopyThatEndedIsReplaced) {
  TempFolder temp;
  const fs::path folder = temp.path() / "instance";
  // The folder has to exist before bind can create the socket file in it.
  ASSERT_TRUE(ensure_private_folder(folder));
  // A socket file nobody listens on any more, as a crashed copy leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = socket_address(folder / "instance.sock");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor does not remove the socket file. A connect to it is now refused, and a
  // plain bind to the same path would fail because the name is taken.
  close(fd);

  Received received;
  UnixSocketSingleInstance running(folder);
  // Being Primary is not enough: the hand-over that follows shows that the new copy really listens
  // on the replaced socket.
  ASSERT_EQ(running.claim({"/opt/velmo"}, "/", received.callback()), InstanceClaim::Primary);
  UnixSocketSingleInstance second(folder);
  ASSERT_EQ(second.claim({"/opt/velmo", "--x"}, "/", nullptr), InstanceClaim::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

// The inner scope destroys the first copy before the next one claims, so this covers an orderly
// end rather than a crash.
TEST(SingleInstance, RunningCopyThatEndedLeavesTheInstanceFree) {
  TempFolder temp;
  const fs::path folder = temp.path() / "instance";
  {
    UnixSocketSingleInstance first(folder);
    ASSERT_EQ(first.claim({"/opt/velmo"}, "/", nullptr), InstanceClaim::Primary);
  }
  UnixSocketSingleInstance next(folder);
  EXPECT_EQ(next.claim({"/opt/velmo"}, "/", nullptr), InstanceClaim::Primary);
}

TEST(SingleInstance, MalformedOrOversizedMessagesAreDropped) {
  TempFolder temp;
  const fs::path folder = temp.path() / "instance";
  Received received;
  UnixSocketSingleInstance running(folder);
  ASSERT_EQ(running.claim({"/opt/velmo"}, "/", received.callback()), InstanceClaim::Primary);

  // Speaks to the socket without the plugin's client code, so that any bytes can be sent. Returns
  // the reply, or an empty string when the running copy closes without one.
  const auto send_raw = [&](const std::string& bytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = socket_address(folder / "instance.sock");
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The running copy may close before it has taken the whole oversized message. MSG_NOSIGNAL
    // turns the resulting SIGPIPE, which would end the test program, into a plain error, and the
    // count sent does not matter.
    [[maybe_unused]] const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends the message while the socket stays open for the reply. A reader that waits for the end
    // of the data would otherwise wait on while recv below waits for it.
    shutdown(fd, SHUT_WR);
    char reply[8] = {};
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    close(fd);
    return got > 0 ? std::string(reply, static_cast<std::size_t>(got)) : std::string();
  };
  EXPECT_EQ(send_raw("not json"), "");
  // The same key twice is refused rather than letting one of the two values win.
  EXPECT_EQ(send_raw(R"({"arguments":["a"],"workingFolder":"/","arguments":["b"]})"), "");
  EXPECT_EQ(send_raw(R"({"arguments":[1],"workingFolder":"/"})"), "");
  // This message is well formed and over 71680 bytes long, so its size is the only reason to drop
  // it.
  EXPECT_EQ(send_raw(encode_hand_over({std::string(70 * 1024, 'a')}, "/")), "");
  // A valid message after four dropped ones shows that the listener survived them.
  EXPECT_EQ(send_raw(encode_hand_over({"/opt/velmo", "--ok"}, "/")), "ok");
  ASSERT_TRUE(received.wait_for(1));
  // Exactly one launch means that none of the dropped messages reached the callback.
  EXPECT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].first.back(), "--ok");
}

TEST(SingleInstance, PrivateFolderRules) {
  TempFolder temp;
  const fs::path open_folder = temp.path() / "open";
  fs::create_directory(open_folder);
  // Set with chmod because the mode given by create_directory depends on the umask.
  chmod(open_folder.c_str(), 0755);
  ASSERT_TRUE(ensure_private_folder(open_folder));
  struct stat info {};
  lstat(open_folder.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder of ours that others may read is narrowed";

  const fs::path link = temp.path() / "link";
  // The link's target is by now a private folder of ours, so the refusal can only come from the
  // link itself.
  fs::create_directory_symlink(open_folder, link);
  EXPECT_FALSE(ensure_private_folder(link)) << "a link may point anywhere";

  const fs::path file = temp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(ensure_private_folder(file));
}

// The runtime folder counts only while it is private to its owner: with mode 0700 it is used, with
// 0755 or no variable the choice falls to /tmp. There the user id is added to the name, as users
// share that folder.
TEST(SingleInstance, DefaultFolderPrefersTheRuntimeFolder) {
  TempFolder temp;
  chmod(temp.path().c_str(), 0700);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  EXPECT_EQ(UnixSocketSingleInstance::default_folder("fr.velmo.dudadu"), temp.path() / "fr.velmo.dudadu");
  chmod(temp.path().c_str(), 0755);
  EXPECT_EQ(UnixSocketSingleInstance::default_folder("fr.velmo.dudadu"),
            fs::path("/tmp") / ("fr.velmo.dudadu-" + std::to_string(getuid())));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(UnixSocketSingleInstance::default_folder("fr.velmo.dudadu"),
            fs::path("/tmp") / ("fr.velmo.dudadu-" + std::to_string(getuid())));
  // When the variable was not set at the start, the unsetenv above has already restored that
  // state.
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
}

// The lock is the data folder's: a start given another runtime folder (another
// XDG_RUNTIME_DIR, or none) finds the running copy through it, and one whose runtime folder
// belongs to someone else still runs, or hands over, as any other.
TEST(SingleInstance, OneCopyPerDataFolderWhateverRuntimeFolderEachStartHas) {
  TempFolder temp;
  const fs::path data = temp.path() / "data";
  fs::create_directory(data);
  const fs::path foreign = temp.path() / "foreign";
  fs::create_directory(foreign);
  chmod(foreign.c_str(), 0700);
  // Giving a folder away takes root rights, so the test needs them. The mode is already 0700,
  // which leaves the owner as the only thing wrong with the folder.
  ASSERT_EQ(chown(foreign.c_str(), getuid() + 1234, getgid()), 0) << "made by another user";

  Received received;
  {
    // The first path is the data folder, which decides who is the one copy; the second is the
    // runtime folder, which differs from start to start.
    UnixSocketSingleInstance running(data, temp.path() / "run-a");
    ASSERT_EQ(running.claim({"/opt/velmo"}, "/", received.callback()), InstanceClaim::Primary);
    UnixSocketSingleInstance other_runtime(data, temp.path() / "run-b");
    EXPECT_EQ(other_runtime.claim({"/opt/velmo", "--b"}, "/", nullptr), InstanceClaim::HandedOver);
    // This start cannot use its own runtime folder, yet must still find the running copy through
    // the data folder.
    UnixSocketSingleInstance foreign_runtime(data, foreign);
    EXPECT_EQ(foreign_runtime.claim({"/opt/velmo", "--c"}, "/", nullptr), InstanceClaim::HandedOver);
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.launches[0].first.back(), "--b");
    EXPECT_EQ(received.launches[1].first.back(), "--c");
  }
  {
    // The reverse case: now the running copy has the unusable runtime folder, and a start with a
    // good one has to reach it.
    UnixSocketSingleInstance running(data, foreign);
    ASSERT_EQ(running.claim({"/opt/velmo"}, "/", received.callback()), InstanceClaim::Primary);
    UnixSocketSingleInstance later(data, temp.path() / "run-a");
    EXPECT_EQ(later.claim({"/opt/velmo", "--d"}, "/", nullptr), InstanceClaim::HandedOver);
    // received is shared by both blocks, so the two launches from the first block count and this
    // one is the third.
    ASSERT_TRUE(received.wait_for(3));
    EXPECT_EQ(received.launches[2].first.back(), "--d");
  }
  // Both earlier copies ended with their scopes, so neither the lock nor what they left behind may
  // hold back a new one.
  UnixSocketSingleInstance next(data, temp.path() / "run-b");
  EXPECT_EQ(next.claim({"/opt/velmo"}, "/", nullptr), InstanceClaim::Primary) << "the ended copies left it free";
}

// Clients that connect and say nothing keep their own time limit: a real second launch
// beside them is served at once.
TEST(SingleInstance, ClientsThatSayNothingHoldBackNoHandOver) {
  TempFolder temp;
  const fs::path folder = temp.path() / "instance";
  Received received;
  UnixSocketSingleInstance running(folder);
  ASSERT_EQ(running.claim({"/opt/velmo"}, "/", received.callback()), InstanceClaim::Primary);
  // These clients connect before the real start and so stand ahead of it. A copy that served one
  // client to its end before the next would be stuck on the first.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = socket_address(folder / "instance.sock");
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  UnixSocketSingleInstance second(folder);
  EXPECT_EQ(second.claim({"/opt/velmo", "--real"}, "/", nullptr), InstanceClaim::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].first.back(), "--real");
  // Closed only after the checks: a closed connection would no longer be a client that says
  // nothing.
  for (int fd : idle) close(fd);
}

// The web engine's stores hold nothing of the user's: whatever stands in a store's place is
// kept aside and a fresh owner-only folder made; a failure names the folder.
TEST(EngineFolders, WhatStandsInAStoresPlaceIsKeptAsideForAFreshFolder) {
  TempFolder temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "keep") << "kept";
  // Each maker puts another obstacle at the store's path: a file, a link to a folder, a link to
  // nothing, a named pipe, and a folder owned by another user.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path& at) { std::ofstream(at) << "a file"; },
      [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); },
      [&](const fs::path& at) { fs::create_symlink(temp.path() / "missing", at); },
      [](const fs::path& at) { mkfifo(at.c_str(), 0600); },
      [](const fs::path& at) {
        fs::create_directory(at);
        // A failed assertion in here leaves only the lambda, not the test around it. The chown
        // itself takes root rights.
        ASSERT_EQ(chown(at.c_str(), getuid() + 1234, getgid()), 0);
      },
  };
  int made = 0;
  for (const auto& make : makers) {
    // Every maker gets its own parent folder, share-0 to share-4, so the count of entries kept
    // aside below belongs to one case only.
    const fs::path store = temp.path() / ("share-" + std::to_string(made++)) / "velmo-dudadu";
    fs::create_directories(store.parent_path());
    make(store);
    const auto ready = ensure_renewable_private_folder(store, "Dossier : ");
    ASSERT_TRUE(ready) << ready.error();
    struct stat info {};
    // stat would follow a link that had been left in place and report its target as a good folder;
    // lstat does not.
    ASSERT_EQ(lstat(store.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << store;
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(store.parent_path())) {
      // The comparison adds 1 or 0, so this counts the entries whose name marks them as set aside.
      aside += entry.path().filename().string().starts_with("velmo-dudadu.damaged-");
    }
    EXPECT_EQ(aside, 1u) << store;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "keep")) << "a link's target is never touched";

  const fs::path open_store = temp.path() / "open" / "velmo-dudadu";
  fs::create_directories(open_store);
  chmod(open_store.c_str(), 0755);
  // The file marks the folder: had it been replaced by a fresh one, the file would be gone from
  // this path.
  std::ofstream(open_store / "cookies") << "c";
  ASSERT_TRUE(ensure_renewable_private_folder(open_store, "Dossier : "));
  EXPECT_TRUE(fs::exists(open_store / "cookies")) << "a folder of ours is kept, only narrowed";

  // The parent is a regular file, so no folder can be made below it and nothing can be set aside.
  // The error must start with the caller's prefix followed by the store's path.
  const fs::path blocked = temp.path() / "a-file" / "velmo-dudadu";
  std::ofstream(temp.path() / "a-file") << "x";
  const auto refused = ensure_renewable_private_folder(blocked, "Dossier : ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Dossier : " + blocked.string())) << refused.error();
}

TEST(Autostart, EntryStartsTheProgramWithTheBackgroundSwitchOnly) {
  const AutostartSettings settings{"Velmo Dudadu", {"--background"}};
  // The blank in the path shows why the program is quoted: without quotes, Exec would be split
  // after "/opt/Mon".
  const std::string text = autostart_entry_text(settings, "/opt/Mon Velmo/Velmo-Dudadu");
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Velmo Dudadu\n"
            "Comment=Velmo Dudadu\n"
            "Exec=\"/opt/Mon Velmo/Velmo-Dudadu\" \"--background\"\n"
            "Terminal=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Inside the double quotes of an Exec value, the quote, the backtick, the dollar sign and the
// backslash need a backslash. A percent sign is doubled, because a single one starts a field code.
TEST(Autostart, ExecArgumentsKeepEveryCharacter) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME`id`", "\"\\$HOME\\`id\\`\""},
      {"100%", "\"100%%\""},
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_argument(c.argument), c.quoted) << c.argument;
  // The backslash is escaped once more as a string value: four in the file for one.
  const std::string text = autostart_entry_text({"Velmo Dudadu", {}}, "/opt/a\\b");
  // The eight backslashes of this literal are four in the file: exec_argument turns the one in the
  // path into two, and the escaping of the string value doubles those.
  EXPECT_NE(text.find("Exec=\"/opt/a\\\\\\\\b\"\n"), std::string::npos) << text;
  const std::string with_break = autostart_entry_text({"Velmo Dudadu", {}}, "/opt/a\nExec=evil");
  EXPECT_EQ(with_break.find("\nExec=evil"), std::string::npos) << "a line break cannot start a new key";
}

TEST(Autostart, EnableDisableAndState) {
  TempFolder temp;
  const fs::path folder = temp.path() / "config" / "autostart";
  // The folder does not exist yet, nor does its parent; enable has to create both.
  XdgAutostart autostart({"Velmo Dudadu", {"--background"}}, "/opt/velmo/Velmo-Dudadu", folder);
  EXPECT_EQ(autostart.entry_path(), folder / "Velmo Dudadu.desktop");
  // is_enabled can also answer with an error, which does not equal false. A missing entry must
  // therefore count as off, not as a failed read.
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(read_file_capped(autostart.entry_path(), 4096).value(),
            autostart_entry_text({"Velmo Dudadu", {"--background"}}, "/opt/velmo/Velmo-Dudadu"));
  ASSERT_TRUE(autostart.enable()) << "enabling twice is fine";
  // The entry must be the only thing in the folder: a temporary file left from writing would raise
  // the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1) << "no sibling left behind";

  // The desktop's own switch-off counts as off.
  std::ofstream(autostart.entry_path()) << "[Desktop Entry]\nHidden=true\n";
  EXPECT_EQ(autostart.is_enabled(), false);

  // The entry now holds the desktop's text instead of the program's own, and is removed all the
  // same.
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_TRUE(autostart.disable()) << "disabling an absent entry is fine";
  EXPECT_EQ(autostart.is_enabled(), false);
}

// The state is kept between asks and read again only after the folder changed: every
// change made outside the program is still seen at the next ask.
TEST(Autostart, ChangesMadeOutsideAreSeenAtTheNextAsk) {
  TempFolder temp;
  const fs::path folder = temp.path() / "config" / "autostart";
  XdgAutostart autostart({"Velmo Dudadu", {"--background"}}, "/opt/velmo/Velmo-Dudadu", folder);
  // Asked before the folder exists, so that a kept "off" would show up as a wrong answer once the
  // entry is made.
  EXPECT_EQ(autostart.is_enabled(), false) << "no folder yet";
  fs::create_directories(folder);
  // An entry with neither a Hidden nor an enabled key counts as on.
  std::ofstream(autostart.entry_path()) << "[Desktop Entry]\n";
  EXPECT_EQ(autostart.is_enabled(), true) << "made by hand once the folder exists";
  EXPECT_EQ(autostart.is_enabled(), true) << "asked again, nothing changed";

  fs::remove(autostart.entry_path());
  EXPECT_EQ(autostart.is_enabled(), false) << "removed outside";
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  {
    // The inner scope closes the file, so the added line is on disk before the next ask. Appending
    // changes no name in the folder, so watching only for entries that come and go would miss it.
    std::ofstream entry(autostart.entry_path(), std::ios::app);
    entry << "X-GNOME-Autostart-enabled=false\n";
  }
  EXPECT_EQ(autostart.is_enabled(), false) << "switched off by the desktop";

  // The whole folder goes and comes back.
  fs::remove_all(folder);
  EXPECT_EQ(autostart.is_enabled(), false);
  // This is a new folder under the old path; state tied to the removed one must not answer for it.
  fs::create_directories(folder);
  std::ofstream(autostart.entry_path()) << "[Desktop Entry]\n";
  EXPECT_EQ(autostart.is_enabled(), true);
  // The entry's content is unchanged, but it no longer stands at entry_path, and only that path
  // counts.
  fs::rename(autostart.entry_path(), folder / "elsewhere.desktop");
  EXPECT_EQ(autostart.is_enabled(), false) << "moved away";
}

TEST(Autostart, DefaultFolderFollowsTheConfigHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv, which may invalidate the pointer from getenv. The pointer
  // itself is used later only to tell whether the variable was set.
  const std::string previous = saved_config != nullptr ? saved_config : "";
  setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(XdgAutostart::default_folder(), fs::path("/srv/conf/autostart"));
  // A relative XDG_CONFIG_HOME is ignored, and the folder is then .config/autostart under HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(XdgAutostart::default_folder(), fs::path(home != nullptr ? home : "") / ".config" / "autostart");
  if (saved_config != nullptr) {
    setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// Sets or clears an environment variable for one scope.
class ScopedVariable {
 public:
  // A null value clears the variable for the scope. The old value is copied before the change,
  // since setenv and unsetenv may invalidate what getenv returned.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the old value, or unsets the variable if there was none. Several objects in one
  // scope are undone in reverse order.
  ~ScopedVariable() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty text.
  std::optional<std::string> saved_;
};

TEST(Autostart, RefusedWithoutAHomeFolderAndNothingWrittenAtARelativePath) {
  TempFolder temp;
  const fs::path started_in = fs::current_path();
  // A relative path would be resolved against the working folder, so moving into the empty
  // temporary folder makes any stray write show up there at the end.
  fs::current_path(temp.path());
  // The cast gives the three values one common type, without which the list's element type could
  // not be deduced. They stand for HOME unset, empty and relative.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(home != nullptr ? home : "(unset)");
    // Relative as well, so it gives no folder and the outcome rests on HOME.
    ScopedVariable config("XDG_CONFIG_HOME", "relative/config");
    ScopedVariable home_variable("HOME", home);
    // An empty path is how default_folder says that it found no absolute folder.
    EXPECT_EQ(XdgAutostart::default_folder(), fs::path());
    XdgAutostart autostart({"Velmo Dudadu", {"--background"}}, "/opt/velmo/Velmo-Dudadu",
                           XdgAutostart::default_folder());
    const auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(),
              "Démarrage automatique non enregistré : dossier personnel inconnu "
              "(ni XDG_CONFIG_HOME ni HOME ne nomment un dossier absolu)");
    // Without a folder the state is unknown, so asking gives an error rather than "off", and
    // disabling fails too instead of passing as already done.
    EXPECT_TRUE(autostart.is_enabled().error().starts_with("Démarrage automatique illisible : "));
    EXPECT_TRUE(autostart.disable().error().starts_with("Démarrage automatique non retiré : "));
  }
  EXPECT_TRUE(fs::is_empty(temp.path())) << "no entry under the working folder";
  // The working folder belongs to the whole process, so later tests need the old one back.
  fs::current_path(started_in);
}

TEST(UrlOpener, OnlyAddressesWithASchemeAndNoControlCharacter) {
  EXPECT_TRUE(is_openable_url("https://mon.velmo.fr/mon-velmo"));
  EXPECT_TRUE(is_openable_url("mailto:aide@velmo.fr"));
  EXPECT_TRUE(is_openable_url("tel:+33100000000"));
  EXPECT_FALSE(is_openable_url("--help"));
  // The colon alone would pass for the end of a scheme. A leading dash must be refused too,
  // because a program given this address could read it as an option.
  EXPECT_FALSE(is_openable_url("-a:b"));
  EXPECT_FALSE(is_openable_url("/etc/passwd"));
  EXPECT_FALSE(is_openable_url(""));
  EXPECT_FALSE(is_openable_url("https://a\nb"));
  EXPECT_FALSE(is_openable_url(std::string("https://a\0b", 11)));
}

TEST(Notifier, BodyIsEscapedMarkupAndTextsAreValidUtf8) {
  // The body is read as markup, so <, > and & become entities, while accented letters and
  // quotation marks outside ASCII stay as they are.
  EXPECT_EQ(notification_body_markup("<b>Disque</b> plein & «vite»"), "&lt;b&gt;Disque&lt;/b&gt; plein &amp; «vite»");
  EXPECT_EQ(notification_body_markup("l’écran"), "l’écran");
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape. The byte 0xff never occurs in valid UTF-8.
  const std::string broken =
      "a\xff"
      "b";
  EXPECT_TRUE(g_utf8_validate(notification_body_markup(broken).c_str(), -1, nullptr));
  EXPECT_TRUE(g_utf8_validate(notification_title_text(broken).c_str(), -1, nullptr));
  EXPECT_EQ(notification_title_text("Mon Velmo <b>"), "Mon Velmo <b>") << "the title is plain text";
}

// A desktop whose notification service answers only when the test lets it.
struct HeldService {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. Once true it stays true, so calls made after release pass without waiting.
  bool open = false;
  std::vector<std::string> sent;

  // The title is recorded before the wait, so wait_for counts calls that have begun, not calls
  // that have ended. The wait gives up the mutex, which lets the test look at sent and call
  // release meanwhile.
  LibnotifyNotifier::Send send() {
    return [this](const std::string& title, const std::string&) -> std::expected<void, std::string> {
      std::unique_lock hold(mutex);
      sent.push_back(title);
      changed.notify_all();
      changed.wait(hold, [&] { return open; });
      return {};
    };
  }
  void release() {
    std::lock_guard hold(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return sent.size() >= count; });
  }
};

TEST(Notifier, ShowQueuesInOrderWithinItsBoundAndNeverWaitsForTheService) {
  HeldService service;
  {
    // The bound of 2 is for notifications that wait, not counting the one already with the
    // service.
    LibnotifyNotifier notifier("Mon Velmo", 2, service.send());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(notifier.show("un", ""));
    // Without this wait "un" might still be in the queue when the next two are shown; it would
    // take one of the two places, and "trois" would be refused.
    ASSERT_TRUE(service.wait_for(1));  // "un" is with the service, which holds on to it
    EXPECT_TRUE(notifier.show("deux", ""));
    EXPECT_TRUE(notifier.show("trois", ""));
    const auto refused = notifier.show("quatre", "");
    ASSERT_FALSE(refused) << "two waiting is the bound";
    EXPECT_EQ(refused.error(), "Trop de notifications en attente.");
    // The service is still held at this point, so a show that waited for it would not have come
    // back at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    service.release();
    // Once the third title is with the service the queue is empty, so "cinq" finds room.
    ASSERT_TRUE(service.wait_for(3));
    EXPECT_TRUE(notifier.show("cinq", "")) << "room again once the queue drains";
    // Waits before the notifier goes, as its end drops whatever is still queued.
    ASSERT_TRUE(service.wait_for(4));
  }
  // "quatre" is missing because a refused notification is not sent later. The notifier is gone by
  // now, and its four calls have all been recorded.
  EXPECT_EQ(service.sent, (std::vector<std::string>{"un", "deux", "trois", "cinq"}));
}

TEST(Notifier, EndingDoesNotWaitForAServiceThatHangs) {
  // Shared because the notifier's thread may still be inside the call after the notifier is gone.
  // The lambda's copy of the pointer keeps the mutex and the condition alive until then.
  auto service = std::make_shared<HeldService>();
  const auto started = std::chrono::steady_clock::now();
  {
    LibnotifyNotifier notifier("Mon Velmo", 4, [service](const std::string& title, const std::string& body) {
      return service->send()(title, body);
    });
    ASSERT_TRUE(notifier.show("bloqué", ""));
    ASSERT_TRUE(service->wait_for(1));
    // This one waits behind the blocked call when the scope ends, so the notifier is destroyed
    // with work both in hand and in its queue.
    ASSERT_TRUE(notifier.show("jamais", ""));
  }
  // The time includes the notifier's destructor at the end of the block; joining the blocked
  // thread there would hang the test, since release comes only afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The notifier's thread ends once its call returns; what waited behind it was dropped.
  service->release();
}

TEST(Process, WaitForExitSeesEndedAndZombieProcesses) {
  LinuxProcess process({"/proc/self/exe"});
  EXPECT_TRUE(process.wait_for_exit(0, std::chrono::milliseconds(0))) << "pid 0 names no process";
  // The test's own process is certainly running, so this must use up its limit and return false.
  EXPECT_FALSE(process.wait_for_exit(process.current_pid(), std::chrono::milliseconds(100)));

  const pid_t child = fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers that the child
  // copied from the test program.
  if (child == 0) _exit(0);
  // Not reaped yet: a zombie counts as ended.
  EXPECT_TRUE(process.wait_for_exit(static_cast<std::uint32_t>(child), std::chrono::seconds(5)));
  // Reaping removes the zombie, so the next line covers a process that no longer exists, with no
  // time allowed for waiting.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(process.wait_for_exit(static_cast<std::uint32_t>(child), std::chrono::milliseconds(0)));
}

TEST(Process, SpawnedCopyGetsExactlyTheGivenArguments) {
  TempFolder temp;
  const fs::path out = temp.path() / "args";
  const fs::path script = temp.path() / "record.sh";
  // The script writes one argument per line to a temporary name and then renames it, so once the
  // file exists under its final name it is complete.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out.string()
                        << ".tmp\"\n"
                        << "mv \"" << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  LinuxProcess process({"/proc/self/exe"});
  // The last argument would become several words and a second command if it passed through a
  // shell; it must arrive as one.
  ASSERT_TRUE(process.spawn_detached(script, {"--relaunch-after", "123", "a b; rm -rf x"}));
  // The copy is detached and cannot be waited for, so its output is looked for up to 100 times at
  // 50 ms intervals, about five seconds.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file_capped(out, 4096).value_or(""), "--relaunch-after\n123\na b; rm -rf x\n");
  // A program that cannot be started is reported to the caller, although the copy is detached.
  EXPECT_FALSE(process.spawn_detached(temp.path() / "missing", {}));
  EXPECT_EQ(process.current_executable(), fs::read_symlink("/proc/self/exe"));
}

// What a reader of `fifo` receives until its writer closes it; nothing when no writer comes
// or ends within `limit`.
std::optional<std::string> read_fifo_until_closed(const fs::path& fifo, std::chrono::milliseconds limit) {
  // Opened without waiting for the writer; until one has come and gone poll reports no hang-up.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One deadline covers the whole read, so a writer that sends little by little cannot stretch the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // The remaining time is checked first because a negative timeout would make poll wait without
    // end. A result of 0 is a timeout, and a negative one an error; both give up.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // A read of 0 after poll reported the pipe ready means the last writer has closed it, so the
    // text is complete.
    if (got == 0) {
      close(fd);
      return text;
    }
    // EAGAIN and EINTR mean there is nothing to read just now, so the loop polls again within the
    // time left.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  close(fd);
  return std::nullopt;
}

TEST(Process, SpawnedCopyKeepsOnlyTheStandardStreams) {
  TempFolder temp;
  // A file and a listening socket of this process, inheritable as a library may leave them,
  // at numbers the shell below does not use itself.
  const int file = open((temp.path() / "held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off on the copy,
  // which makes the descriptor inheritable.
  const int held_file = fcntl(file, F_DUPFD, 200);
  close(file);
  const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one and the test cannot clash with a
  // running service.
  ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(listen(socket_fd, 1), 0);
  const int held_socket = fcntl(socket_fd, F_DUPFD, 201);
  close(socket_fd);
  // Zero means the close-on-exec flag is off. Were it on, exec would close the descriptor by
  // itself and the report would prove nothing about spawn_detached.
  ASSERT_EQ(fcntl(held_file, F_GETFD), 0) << "inheritable";
  ASSERT_EQ(fcntl(held_socket, F_GETFD), 0) << "inheritable";

  const fs::path report = temp.path() / "report";
  // A pipe instead of a file gives the test a clear end: it reads until the shell closes its side.
  ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
  // The shell looks up the descriptor numbers under its own process id and gathers the answers in
  // r. It opens the pipe only once, at the end, since closing it tells the reader that the report
  // is complete.
  const std::string script =
      "r=; for n in 1 2 " + std::to_string(held_file) + " " + std::to_string(held_socket) +
      "; do if [ -e /proc/$$/fd/$n ]; then r=\"$r $n:open\"; else r=\"$r $n:closed\"; fi; done; echo \"$r\" > \"$1\"";
  LinuxProcess process({"/proc/self/exe"});
  // After -c and the script, "sh" becomes $0 and the pipe's path $1, so the path needs no quoting
  // inside the script.
  ASSERT_TRUE(process.spawn_detached("/bin/sh", {"-c", script, "sh", report.string()}));
  const auto seen = read_fifo_until_closed(report, std::chrono::seconds(20));
  ASSERT_TRUE(seen.has_value()) << "the copy did not report";
  // Standard output and error must stay open, so closing every descriptor would fail here just as
  // closing none would.
  EXPECT_EQ(*seen,
            " 1:open 2:open " + std::to_string(held_file) + ":closed " + std::to_string(held_socket) + ":closed\n");
  // Held open until the report is in, so that "closed" tells about the copy and not about this
  // process.
  close(held_file);
  close(held_socket);
}

}  // namespace
}  // namespace velmo::platform
