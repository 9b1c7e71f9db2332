// Installing an update archive: what extraction keeps, what it refuses, that an update
// replaces only what the previous release listed in its manifest (a folder holding anything
// else is refused and untouched), and that a refused archive or a swap leaves the running
// installation whole.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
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

// Runs the Linux self-update code on a real folder tree in the temporary directory: archives are
// built in memory, passed to install, and the outcome is read back from disk. The two helpers
// below keep an archive and its manifest in step, and the fixture gives each test a small
// installed release beside files of the user. The later tests call single stages directly:
// manifest reading, the swap, extraction limits, restart and the removal of leftovers.
constexpr const char* manifest_name = "velmo-dudadu.manifest";

// The manifest of `entries`, as the release writes it.
std::string manifest_of(std::vector<std::string> entries) {
  // Sorting makes the text independent of the order in which a test names its entries, and works
  // on the by-value copy. For {"velmo-dudadu", "share/", "share/notes"} the lines after the first
  // are share/, share/notes, velmo-dudadu.
  std::sort(entries.begin(), entries.end());
  std::string text = "velmo-dudadu-manifest 1\n";
  // The last entry gets its newline too: read_manifest refuses a text whose last line has none.
  for (const auto& entry : entries) text += entry + "\n";
  return text;
}

// A release archive: `entries` inside the one folder "velmo-dudadu/", with their manifest.
std::string release_archive(std::vector<TarEntry> entries) {
  // Paths as the manifest needs them, relative to the release folder. They are collected before
  // the prefix is added, or the manifest would name velmo-dudadu/share/ instead of share/.
  std::vector<std::string> listed;
  for (auto& entry : entries) {
    listed.push_back(entry.path);
    entry.path = "velmo-dudadu/" + entry.path;
    // A hard link names another archive entry by its full path, so its target takes the prefix as
    // well. A symbolic link is resolved from the folder it lies in and stays as written:
    // share/current keeps "licence.txt", while share/copy becomes a link to
    // velmo-dudadu/share/licence.txt.
    if (entry.kind == Kind::Hardlink) entry.link = "velmo-dudadu/" + entry.link;
  }
  // Added after the loop, so the top folder is neither prefixed twice nor listed, and put in front
  // so that it comes before what it holds.
  entries.insert(entries.begin(), {"velmo-dudadu/", Kind::Folder, "", 0755});
  // The manifest does not list itself: it is added after the list is complete.
  entries.push_back({"velmo-dudadu/velmo-dudadu.manifest", Kind::File, manifest_of(listed)});
  return make_tarball(entries);
}

// GoogleTest builds a new fixture object for each test, so every test starts from its own
// temporary tree and may damage it freely. Tests that loop over cases share one tree and must
// rebuild it themselves when a case changes it.
class UpdateArchiveTest : public ::testing::Test {
 protected:
  // The release unpacked by its user in a folder of theirs, beside their own file and folder.
  UpdateArchiveTest() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
    // ends with them.
    std::string pattern = (fs::temp_directory_path() / "velmo-archive-XXXXXX").string();
    temp = mkdtemp(pattern.data());
    installed = temp / "velmo-dudadu";
    fs::create_directories(installed / "share");
    std::ofstream(installed / "velmo-dudadu") << "old program";
    // A file made through ofstream has no execute bit, so the old program is given mode 0700
    // explicitly.
    fs::permissions(installed / "velmo-dudadu", fs::perms::owner_all);
    std::ofstream(installed / "share" / "notes") << "old notes";
    // This list must match what is written above, since an entry missing from it would count as
    // foreign and make install refuse the folder. The trailing slash marks share/ as a folder.
    std::ofstream(installed / manifest_name) << manifest_of({"velmo-dudadu", "share/", "share/notes"});
    fs::create_directories(temp / "Photos");
    std::ofstream(temp / "Photos" / "plage.jpg") << "a user's photo";
    std::ofstream(temp / "notes.txt") << "a user's notes";
  }
  ~UpdateArchiveTest() override {
    // The error_code overload does not throw. An exception leaving a destructor would end the
    // whole test run.
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }

  // Each call gives a new object, so a second install in the same test works from the settings and
  // what the first one left on disk.
  platform::LinuxSelfUpdate plugin() {
    platform::LinuxSelfUpdateSettings settings;
    settings.install_folder = installed;
    return platform::LinuxSelfUpdate(settings);
  }
  // Compares contents only, which is enough to tell the old release from a new or half-written
  // one.
  bool old_installation_is_whole() {
    return read_whole(installed / "velmo-dudadu") == "old program" &&
           read_whole(installed / "share" / "notes") == "old notes";
  }
  bool users_files_are_whole() {
    return read_whole(temp / "notes.txt") == "a user's notes" &&
           read_whole(temp / "Photos" / "plage.jpg") == "a user's photo";
  }
  // What lies beside the installation: the user's own and no staging folder left behind.
  std::vector<std::string> siblings() {
    // Hidden names are included, so a staging folder that starts with a dot shows up here.
    // Directory iteration has no fixed order, hence the sort.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Written in the byte order that siblings() sorts by, where capitals come before small letters:
  // "Photos", then "notes.txt". A name added here must keep that order.
  static std::vector<std::string> users_and_installation() { return {"Photos", "notes.txt", "velmo-dudadu"}; }

  fs::path temp;
  fs::path installed;
};

TEST_F(UpdateArchiveTest, ANewArchiveIsExtractedAndSwappedInWithItsModesAndTheUsersFilesStay) {
  // The modes are wider than an installation should keep, so the checks below can see them
  // narrowed: 04755 carries set-user-id and 0666 lets everyone write. The links and the three
  // nested folders cover the other kinds of entry that are accepted.
  const std::string archive = release_archive({
      {"velmo-dudadu", Kind::File, "new program", 04755},
      {"share/", Kind::Folder, "", 0777},
      {"share/licence.txt", Kind::File, "OFL", 0666},
      {"share/current", Kind::Symlink, "", 0777, "licence.txt"},
      {"share/copy", Kind::Hardlink, "", 0644, "share/licence.txt"},
      {"lib/", Kind::Folder, "", 0755},
      {"lib/deep/", Kind::Folder, "", 0755},
      {"lib/deep/inside/", Kind::Folder, "", 0755},
      {"lib/deep/inside/file", Kind::File, "deep", 0600},
  });
  const auto done = plugin().install({}, archive);
  ASSERT_TRUE(done) << done.error().detail;

  EXPECT_EQ(read_whole(installed / "velmo-dudadu"), "new program");
  // Reading through the symbolic link shows that its relative target still resolves after the
  // folder has moved from staging to its final place.
  EXPECT_EQ(read_whole(installed / "share" / "current"), "OFL");
  EXPECT_EQ(read_whole(installed / "share" / "copy"), "OFL");
  EXPECT_EQ(read_whole(installed / "lib" / "deep" / "inside" / "file"), "deep");
  EXPECT_FALSE(fs::exists(installed / "share" / "notes"));  // the old content is gone
  struct stat info {};
  ASSERT_EQ(::stat((installed / "velmo-dudadu").c_str(), &info), 0);
  // The mask 07777 keeps the set-user-id, set-group-id and sticky bits beside the permissions, so
  // 04755 left as it was would fail here.
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // no set-user-id
  ASSERT_EQ(::stat((installed / "share" / "licence.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);              // no write for others
  EXPECT_TRUE(fs::exists(installed / manifest_name));  // the next update's record
  EXPECT_EQ(siblings(), users_and_installation());
  EXPECT_TRUE(users_files_are_whole());

  // The installation it left is one the next update replaces.
  ASSERT_TRUE(plugin().install({}, release_archive({{"velmo-dudadu", Kind::File, "newer program", 0755}})));
  EXPECT_EQ(read_whole(installed / "velmo-dudadu"), "newer program");
  // lib came with the first archive and stood in the manifest installed with it. That record is
  // why the second update may remove it instead of refusing it as foreign.
  EXPECT_FALSE(fs::exists(installed / "lib"));
  EXPECT_EQ(siblings(), users_and_installation());
}

TEST_F(UpdateArchiveTest, AnUnsafeOrUnusableArchiveLeavesTheRunningInstallationUntouched) {
  // Two spellings of the same good content. program has a bare path for release_archive, which
  // adds the folder and the manifest. top, in_top and its_manifest already carry the folder name
  // for make_tarball, which cases use when an entry must stay outside the folder or out of the
  // manifest.
  const TarEntry program{"velmo-dudadu", Kind::File, "new program", 0755};
  const TarEntry top{"velmo-dudadu/", Kind::Folder, "", 0755};
  const TarEntry in_top{"velmo-dudadu/velmo-dudadu", Kind::File, "new program", 0755};
  // Lists the program alone, so an entry added beside it, such as velmo-dudadu/unlisted, is in the
  // archive but not in the manifest.
  const TarEntry its_manifest{"velmo-dudadu/velmo-dudadu.manifest", Kind::File, manifest_of({"velmo-dudadu"})};
  struct Case {
    const char* name;
    std::string archive;
  };
  // Cases about one bad entry surround it with good ones, so the refusal has to come from that
  // entry. In "a file through a link", share points to its own folder and share/x would be written
  // through it. The cut archive keeps only the first 200 bytes of the compressed data.
  const std::vector<Case> cases = {
      {"an absolute path", make_tarball({top, in_top, its_manifest, {"/tmp/velmo-escape", Kind::File, "x"}})},
      {"a .. component", make_tarball({top, in_top, its_manifest, {"velmo-dudadu/../../escape", Kind::File, "x"}})},
      {"a link to an absolute path", release_archive({program, {"etc", Kind::Symlink, "", 0777, "/etc"}})},
      {"a link out of the folder", release_archive({program, {"up", Kind::Symlink, "", 0777, "../../outside"}})},
      {"a file through a link",
       release_archive({program, {"share", Kind::Symlink, "", 0777, "."}, {"share/x", Kind::File, "x"}})},
      {"a hard link out of the folder",
       make_tarball({top, in_top, its_manifest, {"velmo-dudadu/copy", Kind::Hardlink, "", 0644, "../outside"}})},
      {"a device file", release_archive({program, {"null", Kind::CharDevice}})},
      {"a pipe", release_archive({program, {"pipe", Kind::Fifo}})},
      {"no program", release_archive({{"licence.txt", Kind::File, "OFL"}})},
      {"a program that is a link",
       release_archive({{"real", Kind::File, "p", 0755}, {"velmo-dudadu", Kind::Symlink, "", 0777, "real"}})},
      {"a program that cannot run", release_archive({{"velmo-dudadu", Kind::File, "p", 0644}})},
      // The layout of the releases before manifests: no folder of their own.
      {"no folder of its own", make_tarball({program, {"velmo-dudadu.manifest", Kind::File, manifest_of({})}})},
      {"a second entry beside the folder", make_tarball({top, in_top, its_manifest, {"extra", Kind::File, "x"}})},
      {"a folder of another name",
       make_tarball({{"velmo/", Kind::Folder}, {"velmo/velmo-dudadu", Kind::File, "p", 0755}})},
      {"no manifest", make_tarball({top, in_top})},
      {"a manifest that misses an entry",
       make_tarball({top, in_top, its_manifest, {"velmo-dudadu/unlisted", Kind::File, "x"}})},
      {"not gzip", make_tarball({program}, false)},
      {"not an archive", "velmo"},
      {"a cut archive", make_tarball({program, {"big", Kind::File, std::string(100000, 'b')}}).substr(0, 200)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installation is not rebuilt between cases. Each refusal must leave it whole for the next
    // one, and damage done by one case would show in those after it.
    const auto installed_now = plugin().install({}, c.archive);
    ASSERT_FALSE(installed_now);
    // Whatever is wrong with the archive, the caller gets the same kind. The other kinds, used in
    // the next test, are about the state of the installed folder.
    EXPECT_EQ(installed_now.error().kind, platform::UpdateErrorKind::Install);
    EXPECT_TRUE(old_installation_is_whole());
    EXPECT_EQ(siblings(), users_and_installation());
    EXPECT_FALSE(fs::exists("/tmp/velmo-escape"));
    // Where velmo-dudadu/../../escape would land if it were unpacked from a staging folder lying
    // directly in temp.
    EXPECT_FALSE(fs::exists(temp / "escape"));
  }
}

// A folder that holds anything the previous release did not list is refused before anything
// is unpacked; nothing in it or beside it is touched.
TEST_F(UpdateArchiveTest, AFolderHoldingWhatTheReleaseDidNotInstallIsRefusedAndKeptWhole) {
  using platform::UpdateErrorKind;
  struct Case {
    const char* name;
    // Changes the freshly rebuilt folder into the state under test. It runs later, in the loop,
    // not when the table is built.
    std::function<void()> arrange;
    UpdateErrorKind kind;
    std::vector<std::string> kept;  // what must still be there, relative to the folder
  };
  // The kinds separate three states: no manifest at all, a manifest that cannot be used, and a
  // usable manifest that does not account for everything in the folder.
  const std::vector<Case> cases = {
      {"no manifest (the layout before manifests)",
       [&] { fs::remove(installed / manifest_name); },
       UpdateErrorKind::NoManifest,
       {}},
      {"a user's file beside the program",
       [&] { std::ofstream(installed / "facture.pdf") << "mine"; },
       UpdateErrorKind::ForeignEntries,
       {"facture.pdf"}},
      {"a user's folder beside the program",
       [&] {
         fs::create_directories(installed / "Documents");
         std::ofstream(installed / "Documents" / "lettre.odt") << "mine";
       },
       UpdateErrorKind::ForeignEntries,
       {"Documents/lettre.odt"}},
      {"a user's file inside a listed folder",
       [&] { std::ofstream(installed / "share" / "mine") << "mine"; },
       UpdateErrorKind::ForeignEntries,
       {"share/mine"}},
      {"a folder where the release put a file",
       [&] {
         // The file has to go first, since a folder cannot be created over it. The path
         // share/notes is still listed, but as a file, so matching names alone must not be enough
         // to accept it.
         fs::remove(installed / "share" / "notes");
         fs::create_directories(installed / "share" / "notes");
         std::ofstream(installed / "share" / "notes" / "mine") << "mine";
       },
       UpdateErrorKind::ForeignEntries,
       {"share/notes/mine"}},
      {"a link the user made",
       [&] { fs::create_symlink("/etc", installed / "raccourci"); },
       UpdateErrorKind::ForeignEntries,
       {"raccourci"}},
      {"a damaged manifest",
       [&] { std::ofstream(installed / manifest_name) << "velmo-dudadu-manifest 1\n../x\n"; },
       UpdateErrorKind::DamagedManifest,
       {}},
      {"a manifest that is a folder",
       [&] {
         fs::remove(installed / manifest_name);
         fs::create_directories(installed / manifest_name);
       },
       UpdateErrorKind::DamagedManifest,
       {}},
  };
  // A good archive, so that a refusal can only come from the state of the installed folder.
  const std::string archive = release_archive({{"velmo-dudadu", Kind::File, "new program", 0755}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case alters the folder, so it is rebuilt from nothing before arrange() runs. Without
    // this, a foreign file of one case would decide the outcome of the next.
    fs::remove_all(installed);
    fs::create_directories(installed / "share");
    std::ofstream(installed / "velmo-dudadu") << "old program";
    std::ofstream(installed / "share" / "notes") << "old notes";
    std::ofstream(installed / manifest_name) << manifest_of({"velmo-dudadu", "share/", "share/notes"});
    c.arrange();
    const auto refused = plugin().install({}, archive);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().detail;
    EXPECT_EQ(read_whole(installed / "velmo-dudadu"), "old program");
    // symlink_status looks at the link itself and does not follow it, so raccourci is checked as
    // the user's link and not as the /etc it points to.
    for (const auto& kept : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(installed / kept))) << kept;
    EXPECT_EQ(siblings(), users_and_installation());
    EXPECT_TRUE(users_files_are_whole());
  }
}

TEST(UpdateManifestTest, AManifestListsPlainRelativeEntriesOnce) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the text is refused. An empty set is a valid manifest that lists nothing, and
    // the two must not be confused.
    std::optional<std::set<std::string>> entries;
  };
  const std::string head = "velmo-dudadu-manifest 1\n";
  // The final newline shows that the last entry is complete: in "a\nb" the b could be the start of
  // a longer name. One trailing slash is part of a folder's entry, while a//b has an empty
  // component and is refused.
  const std::vector<Case> cases = {
      {"files and folders", head + "a\nb/\nb/c\n", std::set<std::string>{"a", "b/", "b/c"}},
      {"nothing listed", head, std::set<std::string>{}},
      {"another first line", "velmo-dudadu-manifest 2\na\n", std::nullopt},
      {"no first line", "a\n", std::nullopt},
      {"an absolute entry", head + "/etc/passwd\n", std::nullopt},
      {"a .. entry", head + "a/../b\n", std::nullopt},
      {"a . entry", head + "./a\n", std::nullopt},
      {"an empty entry", head + "a\n\nb\n", std::nullopt},
      {"an empty component", head + "a//b\n", std::nullopt},
      {"a control character", head + "a\tb\n", std::nullopt},
      {"an entry twice", head + "a\na\n", std::nullopt},
      {"a last line cut short", head + "a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::read_manifest(c.text), c.entries);
  }
}

// The check is asked again after the flush, just before the exchange: a refusal then
// leaves the installation where it was.
TEST_F(UpdateArchiveTest, ASwapThatIsNotConfirmedLeavesTheInstallationInPlace) {
  const fs::path staged = temp / ".staged";
  fs::create_directories(staged);
  std::ofstream(staged / "velmo-dudadu") << "new program";
  // The last argument is the confirmation, and here it refuses. Its text has to come back
  // unchanged as the error of the swap.
  const auto swapped = platform::swap_installation(
      staged, installed, [] { return std::expected<void, std::string>(std::unexpected("a file came")); });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), "a file came");
  EXPECT_TRUE(old_installation_is_whole());
  // After a refusal the staged folder is still there with its content; swap_installation does not
  // remove it.
  EXPECT_EQ(read_whole(staged / "velmo-dudadu"), "new program");
}

// These archives have neither the release folder nor a manifest, and the last one is still
// accepted: extraction applies its limits, and the layout is not its concern.
TEST_F(UpdateArchiveTest, ExtractionStopsAtItsLimits) {
  const fs::path staging = temp / "staging";
  fs::create_directory(staging);
  const std::string many = make_tarball({{"a", Kind::File, "1"}, {"b", Kind::File, "2"}, {"c", Kind::File, "3"}});
  EXPECT_FALSE(platform::extract_update_archive(many, staging, {.max_entries = 2}));
  const std::string large = make_tarball({{"a", Kind::File, std::string(5000, 'a')}});
  // 5000 equal bytes compress to far less than 4096, so the limit has to count what is unpacked
  // and not the size of the archive.
  EXPECT_FALSE(platform::extract_update_archive(large, staging, {.max_unpacked_bytes = 4096}));
  // The limit is inclusive and counts file contents: 5000 bytes pass a limit of 5000 although the
  // tar headers and padding come on top. The folder is the one the refused attempts used.
  EXPECT_TRUE(platform::extract_update_archive(large, staging, {.max_unpacked_bytes = 5000}));
}

TEST_F(UpdateArchiveTest, TheRestartStartsTheInstalledProgramWithItsArguments) {
  platform::LinuxSelfUpdateSettings settings;
  settings.install_folder = installed;
  settings.restart_arguments = {"--background"};
  fs::path started;
  std::vector<std::string> argv;
  // Records the call in place of a real exec, which does not return when it succeeds. The lambda
  // holds references to started and argv, so both must outlive self_update.
  settings.exec = [&](const fs::path& executable, const std::vector<std::string>& arguments) {
    started = executable;
    argv = arguments;
    // Returning at all means the program was not replaced, so restart() reports an error of kind
    // Restart even though the call was correct.
    return std::string("recorded");
  };
  platform::LinuxSelfUpdate self_update(settings);
  const auto restarted = self_update.restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().kind, platform::UpdateErrorKind::Restart);
  EXPECT_EQ(started, installed / "velmo-dudadu");
  // By convention the first argument is the program's own path; the configured arguments follow
  // it.
  EXPECT_EQ(argv, (std::vector<std::string>{(installed / "velmo-dudadu").string(), "--background"}));
}

// A program the watchdog relaunched carries the number of the process it replaced, which
// ended long ago: an update's restart does not pass it on.
TEST(UpdateRestartArgumentsTest, TheRestartKeepsTheLaunchArgumentsButTheRelaunchedProcess) {
  struct Case {
    // The full command line, program path included. The expected restart list leaves that path
    // out.
    std::vector<std::string> launch;
    std::vector<std::string> restart;
  };
  // The option goes together with the value after it: --relaunch-after 4242 --background leaves
  // --background. Repeated pairs are all dropped, and an option at the very end without a value is
  // dropped as well.
  const std::vector<Case> cases = {
      {{"/opt/velmo-dudadu/velmo-dudadu"}, {}},
      {{"/opt/velmo-dudadu/velmo-dudadu", "--background"}, {"--background"}},
      {{"/opt/velmo-dudadu/velmo-dudadu", "--relaunch-after", "4242"}, {}},
      {{"/opt/velmo-dudadu/velmo-dudadu", "--relaunch-after", "4242", "--background"}, {"--background"}},
      {{"/opt/velmo-dudadu/velmo-dudadu", "--background", "--relaunch-after", "12", "--relaunch-after", "13"},
       {"--background"}},
      {{"/opt/velmo-dudadu/velmo-dudadu", "--relaunch-after"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.launch));
    EXPECT_EQ(platform::update_restart_arguments(c.launch), c.restart);
  }
}

// A process killed while it unpacked or swapped leaves a staging folder or the previous
// installation beside the installation; the next start removes them and nothing else.
TEST_F(UpdateArchiveTest, LeftoversOfACutShortInstallationAreRemoved) {
  // Made by the real function, so the test follows whatever name it gives the folder.
  const auto staging = platform::make_staging_folder(installed);
  ASSERT_TRUE(staging) << staging.error();
  std::ofstream(*staging / "velmo-dudadu") << "half a program";
  // concat adds to the name without a separator, so the previous installation lies next to the
  // staging folder and not inside it.
  fs::create_directories(fs::path(*staging).concat(".previous") / "share");
  fs::create_directories(temp / "velmo-dudadu-data");  // a neighbour of another name stays
  // A hidden name that begins with the installation's own is not enough to be taken for a
  // leftover.
  std::ofstream(temp / ".velmo-dudadu-notes") << "stays";
  plugin().remove_leftovers();
  EXPECT_EQ(siblings(), (std::vector<std::string>{".velmo-dudadu-notes", "Photos", "notes.txt", "velmo-dudadu",
                                                  "velmo-dudadu-data"}));
  EXPECT_TRUE(old_installation_is_whole());
}

}  // namespace
}  // namespace velmo::updates_test
