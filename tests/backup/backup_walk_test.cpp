// The folder walk on temporary trees, the index file and the deleted-key choice.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "backup/backup_walk.h"
#include "support/care_account_fixture.h"
#include "common/files.h"
#include "common/text.h"

namespace velmo::care_test {
namespace {

using backup::BackupIndex;
using backup::IndexEntry;

// Builds small folder trees under the fixture's home, walks them, and checks which files become
// keys, which entries of an earlier index count as deleted, and how that index survives on disk. A
// walk turns each root, a path with a label, into keys that begin with the label, and notes the
// roots with files and the folders it could not read. The deleted-key choice needs those notes
// beside the index, since a key that was not seen is not proof that its file is gone. The index
// itself is an object file plus a journal of later changes.
class BackupWalkTest : public CareAccountFixture {
 protected:
  std::vector<std::string> walked_keys(const std::string& folder = "Documents",
                                       const std::string& label = "Documents") {
    const auto walk = backup::walk_backup_folders({{home / folder, label}});
    std::vector<std::string> keys;
    for (const auto& file : walk.files) keys.push_back(file.key);
    // The keys are sorted so the expectations do not depend on the order in which the file system
    // lists a folder.
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

TEST_F(BackupWalkTest, LeftOutNamesAreNeverTaken) {
  // Exact names, beginnings and endings are all covered, and upper or lower case makes no
  // difference: "film.PART" is left out like "x.partial".
  for (const char* name : {"Thumbs.db", "~$rapport.docx", ".DS_Store", "film.PART", "raccourci.lnk", "x.partial",
                           "desktop.ini", "NTUSER.DAT", "a.tmp", "b.TEMP", "c.crdownload", "d.lock", "$recycle",
                           "raccourci.ln\xE2\x84\xAA"}) {  // the Kelvin sign lower-cases to "k"
    write_file("Documents", name, "x");
  }
  for (const char* folder :
       {"Node_Modules", "Cache", ".git", "Caches", "tmp", "TEMP", "AppData", "System Volume Information"}) {
    // The file inside has an ordinary name, so its absence from the keys can only be due to its
    // folder.
    write_file("Documents", std::string(folder) + "/inside.txt", "x");
  }
  write_file("Documents", "rapport.docx", "x");
  write_file("Documents", "Temp.txt", "x");  // a file named like a left-out folder is taken
  write_file("Documents", "Projets/cache.txt", "x");
  // "cache.txt" is taken although a folder called Cache is not. The expected order is that of the
  // bytes, where capitals come before small letters.
  EXPECT_EQ(walked_keys(),
            (std::vector<std::string>{"Documents/Projets/cache.txt", "Documents/Temp.txt", "Documents/rapport.docx"}));
}

TEST_F(BackupWalkTest, KeysBeginWithTheFolderLabel) {
  write_file("Desktop", "Projets/plan.pdf", "x");
  // The folder's name on disk, Desktop, appears nowhere in the key: the label takes its place and
  // the path below it is kept.
  EXPECT_EQ(walked_keys("Desktop", "Dudadu"), std::vector<std::string>{"Dudadu/Projets/plan.pdf"});
}

TEST_F(BackupWalkTest, SymbolicLinksAreNotFollowed) {
  write_file("Music", "ailleurs.mp3", "x");
  // The target holds a readable file outside Documents, so a link that was followed would show as
  // an extra key such as "Documents/lien-dossier/ailleurs.mp3".
  std::filesystem::create_directory_symlink(home / "Music", home / "Documents" / "lien-dossier");
  std::filesystem::create_symlink(home / "Music" / "ailleurs.mp3", home / "Documents" / "lien-fichier");
  write_file("Documents", "vrai.txt", "x");
  EXPECT_EQ(walked_keys(), std::vector<std::string>{"Documents/vrai.txt"});
}

TEST_F(BackupWalkTest, NamesOfTwoHundredBytesAreTakenAndLongerOnesLeftOut) {
  write_file("Documents", std::string(200, 'a'), "x");
  write_file("Documents", std::string(201, 'b'), "x");
  // The limit is for each name on the path, folders included, and not for the whole key:
  // "Documents/" with the 200-byte name makes a key of 210 bytes and is taken.
  write_file("Documents", std::string(201, 'c') + "/inside.txt", "x");
  EXPECT_EQ(walked_keys(), std::vector<std::string>{"Documents/" + std::string(200, 'a')});
}

TEST_F(BackupWalkTest, FilesOverFiveGibibytesAreOnlyCounted) {
  // The limit itself is still allowed; one byte more is not.
  for (const auto& [name, size] :
       {std::pair{"exact.bin", backup::largest_backup_file}, std::pair{"over.bin", backup::largest_backup_file + 1}}) {
    const auto path = home / "Documents" / name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);  // sparse: nothing is written
  }
  const auto walk = backup::walk_backup_folders({{home / "Documents", "Documents"}});
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].key, "Documents/exact.bin");
  EXPECT_EQ(walk.files[0].size, backup::largest_backup_file);
  // The file that is too large leaves no entry in the list, only this count, so a run can still
  // report it.
  EXPECT_EQ(walk.oversized, 1u);
  EXPECT_EQ(walk.roots_with_files, std::vector<std::string>{"Documents"});
}

TEST_F(BackupWalkTest, PipesAndSocketsAreSkippedWithoutHanging) {
  const auto fifo = home / "Documents" / "tube";
  // Opening a pipe for reading blocks until something opens it for writing, and nothing does here.
  // A walk that opened its entries to examine them would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = home / "Documents" / "prise";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts as all zeros and the copy stops one byte short of the array, so the path
  // stays terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  write_file("Documents", "normal.txt", "x");
  // The walk runs on another thread so that this one can put a limit of five seconds on it.
  auto walked = std::async(std::launch::async, [this] { return walked_keys(); });
  ASSERT_EQ(walked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(walked.get(), std::vector<std::string>{"Documents/normal.txt"});
  ::close(fd);
}

TEST_F(BackupWalkTest, AFolderThatCannotBeReadIsNotTakenAsDeleted) {
  write_file("Documents", "lisible.txt", "x");
  write_file("Documents", "Privé/secret.txt", "x");
  std::filesystem::permissions(home / "Documents" / "Privé", std::filesystem::perms::none);
  backup::BackupWalk walk;
  {
    const WithoutRootPowers as_a_user(temp);
    walk = backup::walk_backup_folders({{home / "Documents", "Documents"}});
  }
  // The rights are given back before the checks, so a failed assertion does not leave a folder
  // that cannot be cleaned up.
  std::filesystem::permissions(home / "Documents" / "Privé", std::filesystem::perms::owner_all);
  // A folder below the root that cannot be read does not make the root unopened: the rest of
  // Documents was walked, and its keys can still be judged.
  EXPECT_TRUE(walk.unopened_roots.empty());
  ASSERT_EQ(walk.files.size(), 1u);
  // Both keys are missing from the walk. The first still has its file behind the closed folder,
  // the second has none, and only the list of unreadable folders tells them apart.
  BackupIndex index{{"Documents/Privé/secret.txt", {1, 1}}, {"Documents/parti.txt", {1, 1}}};
  const auto deleted =
      backup::deleted_backup_keys(index, {"Documents/lisible.txt"}, walk.roots_with_files, {}, walk.unreadable_folders);
  EXPECT_EQ(deleted, std::vector<std::string>{"Documents/parti.txt"});
}

// A folder that can be listed but not entered, as `chmod -R 444` leaves it: its names are
// read, none of its entries can be examined. It counts as unreadable, with the folders
// below it, and none of their keys is taken for deleted.
TEST_F(BackupWalkTest, AFolderThatCanBeListedButNotEnteredKeepsItsKeys) {
  write_file("Documents", "lisible.txt", "x");
  write_file("Documents", "Lecture/a.txt", "x");
  write_file("Documents", "Lecture/Sous/b.txt", "x");
  const auto locked = home / "Documents" / "Lecture";
  using std::filesystem::perms;
  // The inner folder is changed first, because once the outer one loses its execute right nothing
  // below it can be reached. The rights are restored in the opposite order for the same reason.
  std::filesystem::permissions(locked / "Sous", perms::owner_read | perms::group_read | perms::others_read);
  std::filesystem::permissions(locked, perms::owner_read | perms::group_read | perms::others_read);
  backup::BackupWalk walk;
  {
    const WithoutRootPowers as_a_user(temp);
    walk = backup::walk_backup_folders({{home / "Documents", "Documents"}});
  }
  std::filesystem::permissions(locked, perms::owner_all);
  std::filesystem::permissions(locked / "Sous", perms::owner_all);
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].key, "Documents/lisible.txt");
  // Only the outer folder is looked for, so the walk is free to list the one below it as well.
  // Either way its name covers everything underneath, "Documents/Lecture/Sous/b.txt" included.
  EXPECT_NE(std::find(walk.unreadable_folders.begin(), walk.unreadable_folders.end(), "Documents/Lecture"),
            walk.unreadable_folders.end());
  const BackupIndex index{
      {"Documents/Lecture/a.txt", {1, 1}}, {"Documents/Lecture/Sous/b.txt", {1, 1}}, {"Documents/parti.txt", {1, 1}}};
  const auto deleted =
      backup::deleted_backup_keys(index, {"Documents/lisible.txt"}, walk.roots_with_files, {}, walk.unreadable_folders);
  EXPECT_EQ(deleted, std::vector<std::string>{"Documents/parti.txt"});
}

// Names that are not UTF-8 get keys of their own: two that differ only in such bytes are
// two files to the server, and valid names keep the keys earlier runs stored.
TEST_F(BackupWalkTest, NamesThatDifferOnlyInInvalidBytesKeepKeysOfTheirOwn) {
  const std::string mark = "\xEF\xBF\xBD";  // U+FFFD
  // Each invalid byte becomes the mark followed by its value as two capital hex digits, so byte FF
  // gives the mark and "FF". A name that already holds a real mark has that mark's three bytes
  // written the same way. Otherwise the last case would get the key of "rapport\xFF.txt" and the
  // two files would overwrite each other.
  const std::pair<std::string, std::string> cases[] = {
      {"plan.pdf", "plan.pdf"},
      {"été.txt", "été.txt"},
      {"rapport\xFF.txt", "rapport" + mark + "FF.txt"},
      {"rapport\xFE.txt", "rapport" + mark + "FE.txt"},
      {"\xE9t\xE9", mark + "E9t" + mark + "E9"},  // Latin-1, as an old disk may hold it
      {"coupé\xC3", "coupé" + mark + "C3"},       // a sequence cut short
      {"\xC0\xAF", mark + "C0" + mark + "AF"},    // an overlong "/"
      {"rapport" + mark + "FF.txt", "rapport" + mark + "EF" + mark + "BF" + mark + "BDFF.txt"},
  };
  std::set<std::string> keys;
  for (const auto& [raw, key] : cases) {
    EXPECT_EQ(backup::backup_key_text(raw), key) << raw;
    EXPECT_TRUE(is_valid_utf8(backup::backup_key_text(raw))) << raw;
    keys.insert(backup::backup_key_text(raw));
  }
  // The set drops repeats, so equal sizes prove that no two of the names share a key.
  EXPECT_EQ(keys.size(), std::size(cases));

  write_file("Documents", "rapport\xFF.txt", "un");
  write_file("Documents", "rapport\xFE.txt", "deux");
  EXPECT_EQ(walked_keys(),
            (std::vector<std::string>{"Documents/rapport" + mark + "FE.txt", "Documents/rapport" + mark + "FF.txt"}));
}

// Two keys naming one folder, or one chosen folder inside another: the later one is
// walked as part of the earlier, never twice.
TEST_F(BackupWalkTest, AFolderChosenTwiceIsWalkedOnce) {
  write_file("Documents", "Musique/chanson.mp3", "x");
  std::filesystem::create_directory_symlink(home / "Documents", home / "Lien");
  // The link leads to Documents, and Musique lies inside Documents, so both the third and the
  // fourth root repeat files that the first one covers.
  const backup::BackupRoots roots = {{home / "Documents", "Documents"},
                                     {home / "Desktop", "Dudadu"},
                                     {home / "Lien", "Images"},
                                     {home / "Documents" / "Musique", "Musique"},
                                     {home / "Downloads", "Téléchargements"}};
  const auto within = backup::roots_within_earlier(roots);
  // There is one answer for each root, in the same order: nothing for a root that stands alone, or
  // the label of the earlier root that holds it.
  EXPECT_EQ(within, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Documents", "Documents",
                                                             std::nullopt}));
  // distinct_roots keeps the roots that have no earlier holder. The song is then found once, under
  // "Documents/Musique", with no second key under "Musique" or "Images".
  const auto walk = backup::walk_backup_folders(backup::distinct_roots(roots, within));
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].key, "Documents/Musique/chanson.mp3");
}

TEST_F(BackupWalkTest, AChosenFolderThatIsALinkIsFollowedAndLinksInsideAreNot) {
  write_file("Ailleurs", "Photos/vacances.jpg", "x");
  write_file("Music", "ailleurs.mp3", "x");
  std::filesystem::create_directory_symlink(home / "Music", home / "Ailleurs" / "Photos" / "lien");
  // The fixture already made a Pictures folder, and a link cannot be created over an existing
  // name.
  std::filesystem::remove(home / "Pictures");
  std::filesystem::create_directory_symlink(home / "Ailleurs" / "Photos", home / "Pictures");
  const auto walk = backup::walk_backup_folders({{home / "Pictures", "Images"}});
  // Exactly one file: the inner link was not followed, or "Images/lien/ailleurs.mp3" would be here
  // too.
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].key, "Images/vacances.jpg");
  EXPECT_TRUE(walk.unopened_roots.empty());
  EXPECT_EQ(walk.roots_with_files, std::vector<std::string>{"Images"});
}

TEST_F(BackupWalkTest, AChosenFolderThatCannotBeOpenedSaysWhy) {
  write_file("Pictures", "photo.jpg", "x");
  write_file("Documents", "a.txt", "x");
  std::filesystem::permissions(home / "Pictures", std::filesystem::perms::none);
  backup::BackupWalk walk;
  {
    const WithoutRootPowers as_a_user(temp);
    walk = backup::walk_backup_folders({{home / "Documents", "Documents"}, {home / "Pictures", "Images"}});
  }
  std::filesystem::permissions(home / "Pictures", std::filesystem::perms::owner_all);
  ASSERT_EQ(walk.files.size(), 1u);
  ASSERT_EQ(walk.unopened_roots.size(), 1u);
  // The pair holds the root's label, not its path, and a reason in words fit to show the user.
  EXPECT_EQ(walk.unopened_roots[0], (std::pair<std::string, std::string>{"Images", "accès refusé"}));
  // The root is also listed as unreadable, which keeps the deleted-key choice away from all its
  // keys. The other root was walked as usual.
  EXPECT_EQ(walk.unreadable_folders, std::vector<std::string>{"Images"});
}

TEST_F(BackupWalkTest, TheComparisonMarksWalkedEntriesAndListsTheFilesToSend) {
  write_file("Documents", "pareil.txt", "x");
  write_file("Documents", "change.txt", "xx");
  write_file("Documents", "nouveau.txt", "x");
  // This first walk supplies the true sizes and times, so the index can be made to match the disk
  // except where the test wants a difference.
  const auto first = backup::walk_backup_folders({{home / "Documents", "Documents"}});
  BackupIndex index{{"Documents/parti.txt", {1, 1}}};
  for (const auto& file : first.files) {
    // change.txt holds two bytes and is recorded with one, while its time is left right. The size
    // alone has to be enough to send it again.
    index[file.key] = {file.key == "Documents/change.txt" ? 1 : file.size, file.modified_ms};
  }
  index.erase("Documents/nouveau.txt");
  const auto path = data_dir / "dudadu-sauvegarde-index.json";
  ASSERT_TRUE(backup::write_backup_index(path, index));
  auto comparison = backup::walk_and_compare({{home / "Documents", "Documents"}}, path);
  std::vector<std::string> to_send;
  // to_send holds positions in walk.files and not keys, so it only makes sense with the walk it
  // came with.
  for (const auto position : comparison.to_send) to_send.push_back(comparison.walk.files[position].key);
  std::sort(to_send.begin(), to_send.end());
  EXPECT_EQ(to_send, (std::vector<std::string>{"Documents/change.txt", "Documents/nouveau.txt"}));
  EXPECT_EQ(comparison.unchanged, 1u);
  const auto& entries = comparison.index.entries();
  EXPECT_TRUE(entries.at("Documents/pareil.txt").seen);
  // Seen means found on disk, not unchanged: this file is marked although it has to be sent again.
  // Without the mark it would pass for deleted.
  EXPECT_TRUE(entries.at("Documents/change.txt").seen);
  EXPECT_FALSE(entries.at("Documents/parti.txt").seen);
  EXPECT_EQ(backup::unseen_backup_keys(entries, {"Documents"}, {}, {}),
            std::vector<std::string>{"Documents/parti.txt"});
}

TEST_F(BackupWalkTest, DeletedKeysComeFromFoldersWithFilesOrNoLongerChosen) {
  // One entry for each outcome: still there, gone, in a folder no longer chosen, in a folder
  // without files that is still chosen, and a key without any folder.
  const BackupIndex index{{"Documents/vu.txt", {1, 1}},
                          {"Documents/parti.txt", {1, 1}},
                          {"Images/ancienne.jpg", {1, 1}},
                          {"Musique/garde.mp3", {1, 1}},
                          {"Sansdossier", {1, 1}}};
  auto deleted = backup::deleted_backup_keys(index, {"Documents/vu.txt"}, {"Documents"}, {"Images"});
  std::sort(deleted.begin(), deleted.end());
  // Musique is neither among the roots with files nor among those dropped, so its key stays: a
  // root that shows no files at all is not proof that they were deleted. "Sansdossier" belongs to
  // no root and stays as well.
  EXPECT_EQ(deleted, (std::vector<std::string>{"Documents/parti.txt", "Images/ancienne.jpg"}));
  // Nothing below a folder the walk could not list.
  deleted = backup::deleted_backup_keys(index, {"Documents/vu.txt"}, {"Documents"}, {}, {"Documents"});
  EXPECT_TRUE(deleted.empty());
}

TEST_F(BackupWalkTest, TheIndexFileIsExactOrIgnoredWhole) {
  const auto path = data_dir / "dudadu-sauvegarde-index.json";
  // Each entry is a size and a modification time in milliseconds. The time is too large for 32
  // bits, and the second entry shows that zeros and an accented key survive the round trip.
  const BackupIndex index{{"Documents/a.txt", {3, 1'700'000'000'123}}, {"Dudadu/é.txt", {0, 0}}};
  ASSERT_TRUE(backup::save_backup_index(app, index));
  EXPECT_EQ(backup::load_backup_index(app), index);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "dudadu-sauvegarde-index.json.tmp"));
  // The number is how many entries are expected. One fault empties the whole index: a good "a"
  // beside a bad "b" gives 0, not 1. The largest 64-bit value is read and one more is refused, and
  // a surrogate pair is read while half of one is not. "{}" also gives 0, but as a valid empty
  // index.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"( {"a":[1,2]} )", 1},
      {R"({"a":[1,2],"a":[3,4]})", 1},
      {R"({"a":[1,2,3]})", 0},
      {R"({"a":[1,-2]})", 0},
      {R"({"a":[1,2.5]})", 0},
      {R"({"a":[1,2]} x)", 0},
      {R"({"a":[1,2],"b":"t"})", 0},
      {R"([])", 0},
      {"", 0},
      {"{}", 0},
      {R"({"a\u00e9\ud83d\ude00\"":[0,18446744073709551615]})", 1},
      {R"({"a":[01,2]})", 0},
      {R"({"a":[1,18446744073709551616]})", 0},
      {R"({"a":[1,2e3]})", 0},
      {"{\"\xC3\":[1,2]}", 0},
      {R"({"\ud83d":[1,2]})", 0},
      {"{\"a\tb\":[1,2]}", 0},
      {R"({"a":[1,2],})", 0},
      {R"({"a":[1,2]}{})", 0}};
  for (const auto& [text, size] : cases) {
    ASSERT_TRUE(write_file_in_place(path, text));
    EXPECT_EQ(backup::load_backup_index(app).size(), size) << text;
  }
  ASSERT_TRUE(write_file_in_place(path, R"({"a":[1,2],"a":[3,4]})"));
  // A repeated key is allowed here and the last value wins, whereas the settings file is refused
  // for a repeated member.
  EXPECT_EQ(backup::load_backup_index(app).at("a"), (IndexEntry{3, 4}));
}

TEST_F(BackupWalkTest, TheJournalKeepsEveryFlushedBatchAndTheObjectIsWrittenOnceAtTheEnd) {
  const auto path = data_dir / "dudadu-sauvegarde-index.json";
  const auto journal = data_dir / "dudadu-sauvegarde-index.jsonl";
  ASSERT_TRUE(backup::write_backup_index(path, {{"Documents/ancien.txt", {1, 1}}, {"Documents/parti.txt", {1, 1}}}));
  std::uintmax_t journal_after_first = 0;
  {
    auto run = backup::open_run_index(path);
    for (int i = 0; i < 120; ++i) {
      // The accent and the quotation mark in each key make the journal prove its escaping as well
      // as its order.
      run.accepted("Documents/é " + std::to_string(i) + "\"", IndexEntry{static_cast<std::uint64_t>(i), 7});
      // Flushes happen after 50 and 100 entries, so the last 20 of the 120 and the removal below
      // are still only in memory when the run object goes away.
      if ((i + 1) % 50 == 0) {
        ASSERT_TRUE(run.flush());
        if (i + 1 == 50) journal_after_first = std::filesystem::file_size(journal);
      }
    }
    run.deleted("Documents/parti.txt");
    // Killed here: the object was never rewritten, the journal holds the two batches.
    EXPECT_EQ(backup::parse_backup_index(read_file_capped(path, 1 << 20).value_or("")).size(), 2u);
  }
  EXPECT_GT(std::filesystem::file_size(journal), journal_after_first);  // appended to, never rewritten
  // Two batches of fifty come to about twice the first size. If the second flush wrote all hundred
  // entries again, the journal would reach about three times that.
  EXPECT_LT(std::filesystem::file_size(journal), 3 * journal_after_first);
  auto read = backup::load_backup_index(app);
  // Two entries from the object and a hundred from the journal. Number 99 is the last one flushed,
  // and 100 is lost.
  EXPECT_EQ(read.size(), 102u);
  EXPECT_EQ(read.at("Documents/é 99\""), (IndexEntry{99, 7}));
  EXPECT_FALSE(read.contains("Documents/é 100\""));
  EXPECT_TRUE(read.contains("Documents/parti.txt"));  // its removal was not flushed

  // A torn last line is left out, and the next run folds the journal in before it appends.
  { std::ofstream(journal, std::ios::app | std::ios::binary) << R"(["Documents/tronqué",1,)"; }
  EXPECT_EQ(backup::load_backup_index(app).size(), 102u);
  {
    auto run = backup::open_run_index(path);
    // Folding empties the journal into the object, which then holds all 102 entries by itself.
    // Appending after the torn line instead would join the next record to it.
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(backup::parse_backup_index(read_file_capped(path, 1 << 20).value_or("")).size(), 102u);
    run.accepted("Documents/suivant.txt", IndexEntry{1, 2});
    run.deleted("Documents/parti.txt");
    ASSERT_TRUE(run.flush());
    // One key added and one removed leave 102, read from the object together with the new journal
    // while the run is still open.
    EXPECT_EQ(backup::load_backup_index(app).size(), 102u);
    ASSERT_TRUE(run.finish());
  }
  EXPECT_FALSE(std::filesystem::exists(journal));
  // The object is parsed on its own here, so the additions and removals have to be in it and not
  // in a journal.
  read = backup::parse_backup_index(read_file_capped(path, 1 << 20).value_or(""));
  EXPECT_EQ(read.size(), 102u);
  EXPECT_TRUE(read.contains("Documents/suivant.txt"));
  EXPECT_FALSE(read.contains("Documents/parti.txt"));

  // A damaged object makes the journal worthless: every file is sent again.
  ASSERT_TRUE(write_file_in_place(path, "{pas un index"));
  { std::ofstream(journal, std::ios::binary) << "[\"Documents/a\",1,2]\n"; }
  EXPECT_TRUE(backup::load_backup_index(app).empty());
  // No object yet (a first backup killed in its middle): the journal alone.
  std::filesystem::remove(path);
  // A missing object and a damaged one are treated differently: the same one-line journal that
  // counted for nothing above now gives its entry.
  EXPECT_EQ(backup::load_backup_index(app).size(), 1u);
}

TEST_F(BackupWalkTest, TheIndexSurvivesAKillInTheMiddleOfAWrite) {
  BackupIndex small{{"Documents/a", {1, 1}}};
  BackupIndex large;
  // Fifty thousand entries make a write long enough for the kill to have a fair chance of landing
  // inside it.
  for (int i = 0; i < 50'000; ++i) large["Documents/fichier-" + std::to_string(i)] = IndexEntry{1, 2};
  ASSERT_TRUE(backup::save_backup_index(app, small));
  // The wait grows by 15 ms each round, from 20 to 80 ms, so the kills fall at different points of
  // the writing.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes the two indexes in turn and has no way out of the loop, so it cannot fall
      // back into the test runner and carry on as a second copy of it.
      for (int i = 0;; ++i) (void)backup::save_backup_index(app, i % 2 == 0 ? large : small);
    }
    ::usleep(static_cast<useconds_t>(20'000 + round * 15'000));
    ::kill(child, SIGKILL);
    // The child is waited for before the read, so no write is still going on when the file is
    // checked.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto read = backup::load_backup_index(app);
    // Either index is right, as long as it is complete. A valid file existed before the first
    // round, so an empty or partial result means that a write damaged what was there.
    EXPECT_TRUE(read == small || read == large) << "round " << round << ": " << read.size() << " entries";
  }
}

}  // namespace
}  // namespace velmo::care_test
