// A backup run against the local provider: what is sent, skipped and reported deleted,
// where the bytes go, how failures end the run, cancel, and the settings it leaves.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "backup/backup_state.h"
#include "backup/backup_transfer.h"
#include "backup/backup_values.h"
#include "backup/backup_walk.h"
#include "support/care_account_fixture.h"
#include "common/files.h"
#include "core/diagnostics.h"

namespace velmo::care_test {
namespace {

using backup::BackupIndex;
using backup::IndexEntry;
using test::AnnounceMode;
using test::BackupKnobs;

// Runs whole backups against routes that log announces, uploads, reports and deletion batches. A
// test signs in, chooses folders, writes files, sets faults through the knobs, runs, then compares
// that log with the settings and the index left on disk. The log grows over a test, so a test that
// looks at a later run alone clears it first.
class BackupRunTest : public CareAccountFixture {
 protected:
  std::expected<backup::Settings, std::string> run_backup() { return run(backup::run_backup(app)); }
  // Keys come in the order of upload. The order of a folder walk is not fixed, so tests that
  // expect several files sort the list first.
  std::vector<std::string> uploaded_keys() const {
    std::vector<std::string> keys;
    for (const auto& upload : backup_routes->uploads()) keys.push_back(upload.key);
    return keys;
  }
  // Changes a copy of the current knobs and sets it back, so earlier settings stay in force for
  // the next run. A test that wants a fresh start assigns BackupKnobs{} inside the change.
  void knobs(const std::function<void(BackupKnobs&)>& change) {
    auto k = backup_routes->knobs();
    change(k);
    backup_routes->set_knobs(k);
  }
};

TEST_F(BackupRunTest, SendsNewAndChangedFilesAndSkipsUnchangedOnes) {
  sign_in();
  choose({"documents", "desktop"});
  write_file("Documents", "Projets/plan.pdf", "plan");
  // The same relative path as in Documents, on purpose: the folder's label comes first in the key,
  // so "Documents/Projets/plan.pdf" and "Dudadu/Projets/plan.pdf" stay apart.
  write_file("Desktop", "Projets/plan.pdf", "bureau");
  const auto changing = write_file("Documents", "notes.txt", "v1");

  auto first = run_backup();
  ASSERT_TRUE(first) << first.error();
  auto keys = uploaded_keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Documents/Projets/plan.pdf", "Documents/notes.txt", "Dudadu/Projets/plan.pdf"}));
  EXPECT_EQ(first->last_sent, 3u);
  // "plan" has 4 bytes, "bureau" 6 and "v1" 2, together 12.
  EXPECT_EQ(first->last_bytes, 12u);
  EXPECT_FALSE(first->last_message);
  ASSERT_TRUE(first->device_key);
  EXPECT_EQ(first->device_key->size(), 7u + 32u);
  for (const auto& upload : backup_routes->uploads()) EXPECT_EQ(upload.via, "upload-host");

  backup_routes->clear_log();
  // The size goes from 2 to 12 bytes, so the change shows even if the modification time were the
  // same. The temporary stream closes at the end of the statement, which puts the bytes on disk
  // before the run.
  std::ofstream(changing, std::ios::binary) << "version deux";
  auto second = run_backup();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(uploaded_keys(), std::vector<std::string>{"Documents/notes.txt"});
  ASSERT_EQ(backup_routes->reports().size(), 1u);
  const Json report = backup_routes->reports()[0];
  // Compared as text, so the member names and the form of the numbers count too. The figures cover
  // this run alone: one file of 12 bytes sent, and two left as they were.
  EXPECT_EQ(to_json_text(report), to_json_text(Json{{"appareil", *first->device_key},
                                                    {"bytes", 12},
                                                    {"computer", "Poste test"},
                                                    {"failed", 0},
                                                    {"seconds", 0},
                                                    {"sent", 1},
                                                    {"status", "SUCCESS"},
                                                    {"unchanged", 2}}));
  EXPECT_EQ(emitted_phases("dudadu:backup").back(), "done");
  // The announce body: members in name order, the walked size.
  EXPECT_EQ(to_json_text(backup_routes->announces()[0]), to_json_text(Json{{"appareil", *first->device_key},
                                                                           {"chemin", "Documents/notes.txt"},
                                                                           {"poste", "Poste test"},
                                                                           {"taille", 12}}));
}

TEST_F(BackupRunTest, EventsOfARunComeInOrder) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "a.txt", "a");
  write_file("Documents", "b.txt", "bb");
  ASSERT_TRUE(run_backup());
  const auto payloads = emitted_payloads("dudadu:backup");
  // One scan event, one send event before each of the two files, and one at the end. done counts
  // the files finished so far: 0, then 1, then 2, with 1 + 2 = 3 bytes at the end.
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(to_json_text(payloads[0]), R"({"bytes":0,"current":"","done":0,"phase":"scan","total":0})");
  EXPECT_EQ(payloads[1]["phase"], "send");
  EXPECT_EQ(payloads[1]["done"], 0);
  EXPECT_EQ(payloads[2]["done"], 1);
  EXPECT_EQ(payloads[2]["total"], 2);
  EXPECT_EQ(to_json_text(payloads[3]), R"({"bytes":3,"current":"","done":2,"phase":"done","total":2})");
}

TEST_F(BackupRunTest, AnUnselectedFoldersKeysAreReportedDeletedInBatchesOfFiveHundred) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "garde.txt", "x");
  BackupIndex index;
  // 1201 keys make two full batches and a rest: 500 + 500 + 201. A multiple of 500 would not show
  // that the last, shorter batch is sent.
  for (int i = 0; i < 1'201; ++i) index["Images/photo-" + std::to_string(i) + ".jpg"] = IndexEntry{1, 1};
  // A chosen folder that yields no file keeps its keys.
  index["Musique/chanson.mp3"] = IndexEntry{1, 1};
  ASSERT_TRUE(run_backup());  // makes the device key (and empties the index)
  // The stale keys go in after the first run, since making a new device key would have emptied the
  // index. insert leaves existing entries alone, so the entry of garde.txt from that run survives
  // and the file is not sent again.
  ASSERT_TRUE(backup::save_backup_index(app, [&] {
    auto kept = backup::load_backup_index(app);
    kept.insert(index.begin(), index.end());
    return kept;
  }()));
  // Music is now chosen but its folder holds no file, while Images is not chosen. That is the
  // difference under test: the keys of the first are kept, those of the second are reported and
  // dropped.
  choose({"documents", "music"});
  backup_routes->clear_log();
  ASSERT_TRUE(run_backup());
  const auto batches = backup_routes->deletion_batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 500u);
  EXPECT_EQ(batches[1].size(), 500u);
  EXPECT_EQ(batches[2].size(), 201u);
  const auto after = backup::load_backup_index(app);
  // The 1201 reported keys are gone; garde.txt and chanson.mp3 remain.
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.contains("Musique/chanson.mp3"));
  EXPECT_TRUE(after.contains("Documents/garde.txt"));
}

TEST_F(BackupRunTest, ARefusedDeletionBatchStopsTheReportingButNotTheRun) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "garde.txt", "x");
  ASSERT_TRUE(run_backup());
  auto index = backup::load_backup_index(app);
  // 600 keys need two batches, so a single logged batch shows that the reporting stopped at the
  // first refusal.
  for (int i = 0; i < 600; ++i) index["Images/" + std::to_string(i)] = IndexEntry{1, 1};
  ASSERT_TRUE(backup::save_backup_index(app, index));
  knobs([](BackupKnobs& k) { k.deletions_status = 500; });
  backup_routes->clear_log();
  auto outcome = run_backup();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(backup_routes->deletion_batches().size(), 1u);
  // 600 refused keys plus garde.txt. The keys of the refused batch stay in the index too,
  // otherwise the server would not hear of these deletions again.
  EXPECT_EQ(backup::load_backup_index(app).size(), 601u);
}

TEST_F(BackupRunTest, TheFallbackUploadCarriesAFormEncodedQueryAndTheDesktopHeaders) {
  sign_in();
  choose({"desktop"});
  write_file("Desktop", "Notes de réunion.txt", "compte rendu");
  knobs([](BackupKnobs& k) { k.announce = AnnounceMode::Fallback; });
  auto outcome = run_backup();
  ASSERT_TRUE(outcome) << outcome.error();
  std::optional<test::LoggedRequest> put;
  // In fallback mode the bytes go to the provider itself and not to the upload host, so the PUT is
  // looked up in the provider's log.
  for (const auto& request : provider->requests()) {
    if (request.method == "PUT") put = request;
  }
  ASSERT_TRUE(put);
  // Form encoding writes a space as + and a slash as %2F; the é becomes its two UTF-8 bytes,
  // %C3%A9. The exact string also fixes the order of the parameters.
  EXPECT_EQ(put->target, "/api/desktop/v1/client/sauvegarde/fichier?poste=Poste+test&appareil=" + *outcome->device_key +
                             "&chemin=Dudadu%2FNotes+de+r%C3%A9union.txt");
  EXPECT_EQ(put->header("authorization"), "Bearer " + std::string(account_test::token_a));
  EXPECT_EQ(put->header("x-velmo-dudadu-environment"), "production");
  // Unlike the PUT to an announced address, which says application/octet-stream, this one carries
  // no content type.
  EXPECT_FALSE(put->header("content-type"));
  EXPECT_EQ(put->header("content-length"), "12");
  EXPECT_EQ(backup_routes->uploads().at(0).via, "fallback");
}

TEST_F(BackupRunTest, TheAnnouncedAddressGetsTheBytesWithoutTheSessionToken) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "a.bin", std::string(10'000, 'a'));
  ASSERT_TRUE(run_backup());
  const auto requests = backup_routes->upload_host().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The announced address is on another host, so neither the session token nor the desktop headers
  // may go along. The fallback PUT, sent to the provider, does carry them.
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[0].header("x-velmo-dudadu-version"));
  EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
  // The length is stated up front and matches the 10'000 bytes written.
  EXPECT_EQ(requests[0].header("content-length"), "10000");
  EXPECT_EQ(requests[0].body, std::string(10'000, 'a'));
}

// The files of a run go over one kept connection to each host: the upload host's answers
// are read to their end, not cut off after their head. An accepted upload whose answer then
// breaks off was still sent.
TEST_F(BackupRunTest, TheFilesOfARunKeepOneConnectionToEachHost) {
  sign_in();
  choose({"documents"});
  for (int i = 0; i < 5; ++i) write_file("Documents", "f" + std::to_string(i), "x");
  // An idle connection left from before would be reused and counted as 0 new ones instead of 1.
  // The counters are read after this for the same reason, and the checks use the difference.
  http::close_idle_connections();
  const auto api_before = provider->connections_accepted();
  const auto upload_before = backup_routes->upload_host().connections_accepted();
  auto outcome = run_backup();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->last_sent, 5u);
  EXPECT_EQ(backup_routes->upload_host().connections_accepted() - upload_before, 1u);
  EXPECT_EQ(provider->connections_accepted() - api_before, 1u);

  backup_routes->clear_log();
  write_file("Documents", "g", "y");
  // The host accepts the file and then breaks off its answer. The acceptance is what counts: a
  // second attempt would show as two uploads, and a failure in last_failed.
  knobs([](BackupKnobs& k) { k.accepted_answer_cut = true; });
  outcome = run_backup();
  ASSERT_TRUE(outcome) << outcome.error();
  // The five files of the first run are unchanged and skipped, so g is the one file sent.
  EXPECT_EQ(outcome->last_sent, 1u);
  EXPECT_EQ(outcome->last_failed, 0u);
  EXPECT_EQ(backup_routes->uploads().size(), 1u);  // not sent a second time
}

TEST_F(BackupRunTest, AnAnnouncedAddressThatIsNotHttpsGetsNothing) {
  // Clearing the log at the start of each round makes the counts below belong to one mode. A
  // refused file does not enter the index, so the second round finds it still to be sent.
  for (const auto mode : {AnnounceMode::PlainHttp, AnnounceMode::NotAUrl}) {
    backup_routes->clear_log();
    sign_in();
    choose({"documents"});
    write_file("Documents", "secret.txt", "données");
    knobs([mode](BackupKnobs& k) { k.announce = mode; });
    auto outcome = run_backup();
    ASSERT_TRUE(outcome) << outcome.error();
    // The announce itself succeeds, but its address is refused before a byte leaves. That costs
    // the file and not the run, which completes as PARTIAL.
    EXPECT_EQ(outcome->last_failed, 1u);
    EXPECT_TRUE(backup_routes->uploads().empty());
    EXPECT_EQ(backup_routes->announces().size(), 2u);  // the file is tried twice
    EXPECT_EQ(backup_routes->reports().back()["status"], "PARTIAL");
  }
}

TEST_F(BackupRunTest, TwentyTransientFailuresEndTheRunWithTheNetworkText) {
  sign_in();
  choose({"documents"});
  // Five files more than the limit of 20, so the test can tell a run that stops there from one
  // that goes through the whole folder.
  for (int i = 0; i < 25; ++i) write_file("Documents", "f" + std::to_string(i), "x");
  knobs([](BackupKnobs& k) { k.announce_status = 503; });
  auto outcome = run_backup();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Velmo est injoignable : vérifiez la connexion internet.");
  // 20 files with two attempts each. The last five files are not announced at all; going through
  // all 25 would give 50.
  EXPECT_EQ(backup_routes->announces().size(), 40u);
  const auto settings = backup::load_backup_settings(app);
  EXPECT_EQ(settings.last_error, "NETWORK");
  EXPECT_TRUE(settings.last_failure_ms);
  EXPECT_FALSE(settings.last_success_ms);
  ASSERT_EQ(backup_routes->reports().size(), 1u);
  EXPECT_EQ(backup_routes->reports()[0]["status"], "FAILED");
  // Counts files and not attempts, hence 20 beside the 40 announces.
  EXPECT_EQ(backup_routes->reports()[0]["failed"], 20);
  EXPECT_EQ(emitted_phases("dudadu:backup").back(), "error");
}

TEST_F(BackupRunTest, UploadRefusalsMapToTheirOutcome) {
  struct Case {
    int status;
    std::string body;
    bool on_put;
    std::optional<std::string> error;  // none: the run completes with one failed file
    std::string code;
  };
  // 413, 402 and 401 concern the whole account and end the run; 403 and 302 cost one file. The
  // server's text is shown if its body can be parsed, as for the 413, and the 402 with "pas du
  // json" gets the fixed text.
  const std::vector<Case> cases = {
      {413, R"({"error":"Espace de sauvegarde plein."})", true, "Espace de sauvegarde plein.", "CAPACITY"},
      {402, "pas du json", false, "Envoi refusé par Velmo.", "CAPACITY"},
      {401, "", false, "Votre connexion Velmo ID doit être renouvelée.", "AUTH"},
      {403, "", true, std::nullopt, ""},
      {302, "", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    backup::remove_backup_index(app);
    sign_in();
    choose({"documents"});
    write_file("Documents", "a.txt", "a");
    knobs([&c](BackupKnobs& k) {
      // Starts from default knobs so that a status set on the other route by an earlier case does
      // not linger. Without it the 413 on the upload would still be in force when the announce
      // cases run.
      k = BackupKnobs{};
      (c.on_put ? k.upload_status : k.announce_status) = c.status;
      k.refusal_body = c.body;
    });
    auto outcome = run_backup();
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
      EXPECT_EQ(backup::load_backup_settings(app).last_error, c.code);
    } else {
      // A refusal of a single file lets the run succeed; the failure shows in the count and the
      // message.
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->last_failed, 1u);
      EXPECT_EQ(outcome->last_message,
                "1 fichier(s) n’ont pas pu être sauvegardés (ouverts, trop gros ou illisibles).");
    }
  }
}

TEST_F(BackupRunTest, ARefusalWhoseBodyIsCutOffStillStopsTheRun) {
  struct Case {
    int status;
    bool on_put;
    std::string error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {413, true, "Envoi refusé par Velmo.", "CAPACITY"},
      {401, true, "Votre connexion Velmo ID doit être renouvelée.", "AUTH"},
      {413, false, "Envoi refusé par Velmo.", "CAPACITY"},
      {401, false, "Votre connexion Velmo ID doit être renouvelée.", "AUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.on_put ? " on the PUT" : " on the announce"));
    backup::remove_backup_index(app);
    backup_routes->clear_log();
    sign_in();
    choose({"documents"});
    write_file("Documents", "a.txt", "a");
    // The second file shows whether the run goes on after the refusal: with it, a run that
    // continued would log a second announce.
    write_file("Documents", "b.txt", "b");
    knobs([&c](BackupKnobs& k) {
      k = BackupKnobs{};
      (c.on_put ? k.upload_status : k.announce_status) = c.status;
      // The same text reaches the user in the test above, where the body arrives whole. Here it is
      // cut off, so the fixed text is expected: the status in the head is enough to choose the
      // outcome.
      k.refusal_body = R"({"error":"Espace de sauvegarde plein."})";
      k.refusal_body_cut = true;
    });
    auto outcome = run_backup();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(backup::load_backup_settings(app).last_error, c.code);
    EXPECT_EQ(backup_routes->announces().size(), 1u);  // neither retried nor followed by the next file
  }
}

TEST_F(BackupRunTest, AChosenFolderThatCannotBeOpenedMakesTheRunPartialWithItsReason) {
  sign_in();
  choose({"documents", "pictures"});
  write_file("Documents", "a.txt", "a");
  write_file("Pictures", "photo.jpg", "x");
  // The folder itself stays in place but can neither be listed nor entered.
  std::filesystem::permissions(home / "Pictures", std::filesystem::perms::none);
  std::expected<backup::Settings, std::string> outcome;
  {
    // Root passes over permission bits, so under root the folder would open after all. The guard
    // covers the run alone.
    const WithoutRootPowers as_a_user(temp);
    outcome = run_backup();
  }
  // Given back before the first assertion, since a failing ASSERT leaves the test at once and
  // would leave a folder that cannot be cleaned up.
  std::filesystem::permissions(home / "Pictures", std::filesystem::perms::owner_all);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(uploaded_keys(), std::vector<std::string>{"Documents/a.txt"});
  EXPECT_EQ(backup_routes->reports().back()["status"], "PARTIAL");
  // The folder on disk is "Pictures"; the message uses its label, "Images".
  EXPECT_EQ(outcome->last_message, "Le dossier « Images » n’a pas pu être ouvert : accès refusé.");
  // A folder that cannot be opened is not counted as a failed file; it shows through the message
  // and the PARTIAL status.
  EXPECT_EQ(outcome->last_failed, 0u);
}

// A folder below a chosen one that cannot be read is said, the first one named, and the
// run is partial: its files are not known, so they are neither sent nor reported deleted.
TEST_F(BackupRunTest, AFolderThatCannotBeReadMakesTheRunPartialAndIsNamed) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "a.txt", "a");
  write_file("Documents", "Privé/secret.txt", "x");
  write_file("Documents", "Lecture/note.txt", "x");
  // This run, with the folders still readable, puts their files in the index. Without those
  // entries the later checks that nothing is reported deleted would have nothing to lose.
  auto first = run_backup();
  ASSERT_TRUE(first) << first.error();
  using std::filesystem::perms;
  // Two kinds of unreadable folder: no rights at all, so even listing fails, and below, read
  // without execute, where names can be listed but the files behind them cannot be reached.
  std::filesystem::permissions(home / "Documents" / "Privé", perms::none);
  std::filesystem::permissions(home / "Documents" / "Lecture", perms::owner_read | perms::group_read);
  write_file("Documents", "b.txt", "b");
  std::expected<backup::Settings, std::string> outcome;
  {
    const WithoutRootPowers as_a_user(temp);
    outcome = run_backup();
  }
  std::filesystem::permissions(home / "Documents" / "Privé", perms::owner_all);
  std::filesystem::permissions(home / "Documents" / "Lecture", perms::owner_all);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(backup_routes->reports().back()["status"], "PARTIAL");
  ASSERT_TRUE(outcome->last_message);
  // The walk may meet either folder first, so both names are accepted; the count of 2 is fixed.
  EXPECT_TRUE(outcome->last_message == "2 dossier(s) n’ont pas pu être lus (dont « Documents/Privé »)." ||
              outcome->last_message == "2 dossier(s) n’ont pas pu être lus (dont « Documents/Lecture »).")
      << *outcome->last_message;
  // The log still holds the uploads of the first run, so the last key is the one that tells what
  // this run sent.
  EXPECT_EQ(uploaded_keys().back(), "Documents/b.txt");
  EXPECT_TRUE(backup_routes->deletion_batches().empty());
  const auto index = backup::load_backup_index(app);
  // The keys stay known, so once the folders can be read again the unchanged files need not be
  // sent anew.
  EXPECT_TRUE(index.contains("Documents/Privé/secret.txt"));
  EXPECT_TRUE(index.contains("Documents/Lecture/note.txt"));
}

// One folder named by two keys (downloads kept on the desktop) or inside another chosen
// one (music under documents) is sent once, under the first label, and its row says so.
TEST_F(BackupRunTest, AFolderChosenTwiceIsSentOnceAndItsRowSaysWhere) {
  ::unsetenv("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME unset, the user's folder list is looked up under .config in the home
  // directory, so this file decides where downloads and music lie.
  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Desktop\"\n"
                                                        "XDG_MUSIC_DIR=\"$HOME/Documents/Musique\"\n";
  sign_in();
  choose({"documents", "desktop", "music", "downloads"});
  // a.txt is reachable as desktop and as downloads, chanson.mp3 as documents and as music. Sent
  // under each label, the two files would make four uploads.
  write_file("Desktop", "a.txt", "a");
  write_file("Documents", "Musique/chanson.mp3", "m");
  auto outcome = run_backup();
  ASSERT_TRUE(outcome) << outcome.error();
  auto keys = uploaded_keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"Documents/Musique/chanson.mp3", "Dudadu/a.txt"}));
  EXPECT_EQ(backup_routes->reports().back()["status"], "SUCCESS");
  const Json state = backup::backup_state_with(app, Json::object());
  std::vector<std::string> rows;
  for (const auto& row : state["folders"]) {
    // Turns a row into "key label", with "-" where includedIn is null. The list has a row for
    // unchosen folders too, such as pictures, and names the including folder by its label:
    // "downloads Dudadu".
    rows.push_back(row["key"].get<std::string>() + " " +
                   (row["includedIn"].is_null() ? std::string("-") : row["includedIn"].get<std::string>()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"documents -", "desktop -", "pictures -", "videos -", "music Documents",
                                            "downloads Dudadu"}));
}

TEST_F(BackupRunTest, AChosenFolderThatIsALinkIsBackedUp) {
  sign_in();
  choose({"pictures"});
  write_file("Ailleurs", "Photos/vacances.jpg", "x");
  // The link can only take this name once the folder is gone, and remove succeeds because the
  // folder is empty.
  std::filesystem::remove(home / "Pictures");
  std::filesystem::create_directory_symlink(home / "Ailleurs" / "Photos", home / "Pictures");
  auto outcome = run_backup();
  ASSERT_TRUE(outcome) << outcome.error();
  // The key is made from the chosen folder's label and the path below the link; the target's own
  // path, Ailleurs/Photos, does not show in it.
  EXPECT_EQ(uploaded_keys(), std::vector<std::string>{"Images/vacances.jpg"});
  EXPECT_EQ(backup_routes->reports().back()["status"], "SUCCESS");
}

TEST_F(BackupRunTest, AFirstRunJournalsEveryFiftyFilesAndWritesTheIndexOnceAtItsEnd) {
  sign_in();
  choose({"documents"});
  for (int i = 0; i < 120; ++i) write_file("Documents", "f" + std::to_string(i), "x");
  // Slows the uploads so the state can be looked at in mid-run: after the 105th, 15 files at 15 ms
  // each leave roughly 225 ms.
  knobs([](BackupKnobs& k) { k.upload_delay = std::chrono::milliseconds(15); });
  auto pending = std::async(std::launch::async, [this] { return run_backup(); });
  // 105 is past the journal write at 100 and before the end at 120. The second condition ends the
  // wait if the run stops early, so a failure shows in the check below instead of hanging.
  while (backup_routes->uploads().size() < 105 &&
         pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();
  }
  ASSERT_GE(backup_routes->uploads().size(), 105u);
  // A crash now would send again only what came after the 100th acceptance.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "dudadu-sauvegarde-index.json"));
  // The index file does not exist yet, so these 100 entries are read from the journal: two writes
  // of fifty. The few files accepted since are not in it.
  EXPECT_EQ(backup::load_backup_index(app).size(), 100u);
  auto outcome = pending.get();
  ASSERT_TRUE(outcome) << outcome.error();
  // At the end the index file takes over all 120 entries and the journal goes, so the two do not
  // stay side by side.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "dudadu-sauvegarde-index.jsonl"));
  const auto text = read_file_capped(data_dir / "dudadu-sauvegarde-index.json", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(backup::parse_backup_index(*text).size(), 120u);
}

TEST_F(BackupRunTest, CancelStopsTheRunWithinASecond) {
  sign_in();
  choose({"documents"});
  // 200 files at 20 ms each need at least 4 seconds, so a run that is over within one second of
  // the request was stopped by it.
  for (int i = 0; i < 200; ++i) write_file("Documents", "f" + std::to_string(i), "x");
  knobs([](BackupKnobs& k) { k.upload_delay = std::chrono::milliseconds(20); });
  auto pending = std::async(std::launch::async, [this] { return run_backup(); });
  while (backup_routes->uploads().size() < 3) std::this_thread::yield();
  // Taken before the request, so the measured time includes the request itself and the final
  // report.
  const auto asked = std::chrono::steady_clock::now();
  backup::request_backup_cancel(app);
  auto outcome = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Sauvegarde interrompue.");
  EXPECT_EQ(backup::load_backup_settings(app).last_error, "CANCELLED");
  EXPECT_EQ(backup_routes->reports().back()["status"], "FAILED");
  // What was accepted before the cancel is kept.
  EXPECT_GE(backup::load_backup_index(app).size(), 3u);
}

TEST_F(BackupRunTest, RefusalsBeforeTheWalkSendNothing) {
  // An empty choice is refused first: not even the time of the attempt is stored.
  choose({});
  auto no_folders = run_backup();
  ASSERT_FALSE(no_folders);
  EXPECT_EQ(no_folders.error(), "Choisissez d’abord les dossiers à sauvegarder.");
  EXPECT_FALSE(backup::load_backup_settings(app).last_attempt_ms);

  choose({"documents"});
  write_file("Documents", "a.txt", "a");
  auto signed_out = run_backup();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Connectez-vous avec votre Velmo ID pour sauvegarder.");
  // The refusal for a missing sign-in comes later than the one for missing folders: by then the
  // device key and the time of the attempt are already saved.
  const auto kept = backup::load_backup_settings(app);
  EXPECT_TRUE(kept.device_key);
  EXPECT_TRUE(kept.last_attempt_ms);

  sign_in();
  // The answer must be an object whose allowed is the boolean true. The text "true" and an array
  // are refused like a plain false, so a malformed answer does not open the service.
  for (const Json& entitlement : {Json{{"allowed", false}}, Json::array(), Json{{"allowed", "true"}}}) {
    knobs([&entitlement](BackupKnobs& k) { k.entitlement = entitlement; });
    auto refused = run_backup();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "La sauvegarde Velmo n’est pas comprise dans vos services.");
  }
  knobs([](BackupKnobs& k) {
    // Clears the refused entitlement of the loop before setting the failure, whose own text,
    // "Panne.", is what the user sees.
    k = BackupKnobs{};
    k.entitlement_status = 500;
    k.entitlement = {{"error", "Panne."}};
  });
  auto failed = run_backup();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Panne.");
  EXPECT_EQ(backup::load_backup_settings(app).last_error, "NETWORK");
  // The log was not cleared in this test, so this covers every refusal above.
  EXPECT_TRUE(backup_routes->announces().empty());
  EXPECT_TRUE(backup_routes->reports().empty());
}

TEST_F(BackupRunTest, ASecondRunIsRefusedAndChangesNothing) {
  // Sets the flag by hand, which stands for a run in progress without needing a second thread.
  backup::backup_values(app).running.store(true);
  const auto before = host->emitted().size();
  auto outcome = run_backup();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Une sauvegarde est déjà en cours.");
  EXPECT_EQ(host->emitted().size(), before);
  // The refusal comes before anything is stored; even the settings file is not created.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "dudadu-sauvegarde.json"));
  backup::backup_values(app).running.store(false);
}

TEST_F(BackupRunTest, ANewDeviceKeyStartsFromAnEmptyIndex) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "a.txt", "a");
  // A real walk supplies the size and modification time, so the planted entry matches the file
  // exactly and would make it count as unchanged.
  const auto walked =
      backup::walk_backup_folders(backup::selected_folder_paths(app, backup::load_backup_settings(app)));
  BackupIndex stale;
  stale["Documents/a.txt"] = IndexEntry{walked.files.at(0).size, walked.files.at(0).modified_ms};
  ASSERT_TRUE(backup::save_backup_index(app, stale));
  // No device key exists yet, so this run makes one and drops the planted index. Kept, the entry
  // would have the file skipped although nothing was sent under the new key.
  ASSERT_TRUE(run_backup());
  EXPECT_EQ(uploaded_keys(), std::vector<std::string>{"Documents/a.txt"});
}

TEST_F(BackupRunTest, AFileThatChangedSizeSinceTheWalkFailsCleanly) {
  sign_in();
  const auto path = write_file("Documents", "a.txt", "abc");
  // Built by hand with a size of 10 for a file of 3 bytes, and passed straight to put_file, since
  // a full run would walk the folder and see the true size.
  backup::BackupFile file{path, "Documents/a.txt", 10, 0};  // the walk saw 10 bytes
  auto client = backup::build_backup_client();
  ASSERT_TRUE(client);
  const auth::SessionAccess session{provider->origin(), std::string(account_test::token_a)};
  auto put = backup::put_file("Poste", "dudadu-x", *client, session, file, {});
  ASSERT_FALSE(put);
  // A wrong size and a missing file are told apart: Failed here, Unreadable once the file has been
  // removed.
  EXPECT_EQ(put.error().kind, backup::UploadFailure::Kind::Failed);
  EXPECT_TRUE(backup_routes->uploads().empty());
  std::filesystem::remove(path);
  put = backup::put_file("Poste", "dudadu-x", *client, session, file, {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, backup::UploadFailure::Kind::Unreadable);
}

TEST_F(BackupRunTest, TheJournalHasOneRecordPerRun) {
  sign_in();
  choose({"documents"});
  write_file("Documents", "a.txt", "a");
  ASSERT_TRUE(run_backup());
  std::ifstream journal(data_dir / "dudadu-diagnostics.jsonl");
  std::string all((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
  // The search wants the two members side by side and in this order, so a change in how the record
  // is written breaks it.
  EXPECT_NE(all.find(R"("event":"BACKUP","outcome":"SUCCESS")"), std::string::npos);
}

}  // namespace
}  // namespace velmo::care_test
