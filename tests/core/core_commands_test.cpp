// The core's own commands through the dispatcher: exact answers, the "device-id" file,
// portal links, quit, backup cancel, the absent simulator, and the delegated ones.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/backup_values.h"
#include "common/json.h"
#include "core/core_commands.h"
#include "core/diagnostics.h"
#include "core/server_origin.h"
#include "engine/capture_policy.h"
#include "core/dispatcher_fixture.h"

namespace velmo::dispatcher_test {
namespace {

// Binary mode keeps bytes such as \r\n and invalid UTF-8 exactly as given. The stream closes on
// return, so a command called next reads the complete content.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CoreCommandsTest : public DispatcherFixture {
 protected:
  std::filesystem::path device_id_file() const { return data_folder() / "device-id"; }
  // Runs the whole command on each call, so it can itself create the identifier file. A failure
  // comes back as "error: ..." text, which then appears in the failed comparison instead of ending
  // the test with a bad access.
  std::string identity_member(const std::string& member) {
    const auto identity = answer("get_device_identity");
    if (!identity) return "error: " + identity.error();
    return (*identity)[member].get<std::string>();
  }
};

TEST_F(CoreCommandsTest, BuildInfoAnswersTheSameRecordInItsMemberOrder) {
  // The origin is taken from the code under test, so the expected text holds whichever origin is
  // configured. The rest is literal, which pins both the values and the order of the members.
  const std::string origin = core::server_origin().value();
  const std::string expected = R"({"appVersion":"0.5.3","environment":"production","label":"Version interne",)"
                               R"("serverOrigin":")" +
                               origin + R"(","healthProtocol":1,"apiVersion":1,"simulatorAvailable":false})";
  EXPECT_EQ(describe(answer("dudadu_build_info")), "<value> " + expected);
  // An argument the command does not know changes nothing in the answer.
  EXPECT_EQ(describe(answer("dudadu_build_info", {{"ignored", true}})), "<value> " + expected);
  // Portal paths begin with a slash and are appended to the origin as they are, so a trailing
  // slash here would double it.
  EXPECT_FALSE(origin.ends_with("/"));
}

TEST_F(CoreCommandsTest, DeviceIdentityAnswersItsRecordAndCreatesTheIdentifierOnce) {
  // Control characters inside the name are dropped, not turned into spaces: the tab and the line
  // break vanish and "BureaudeMarie" remains. The kernel text is only trimmed at its ends, so its
  // inner space stays.
  probe->name = "Bureau\tde\nMarie";
  probe->kernel = "  Darwin 23.1.0\n";
  const auto identity = answer("get_device_identity");
  ASSERT_TRUE(identity.has_value()) << identity.error();

  const std::string device_id = (*identity)["deviceId"].get<std::string>();
  // regex_match has to cover the whole text, so the identifier is exactly 35 characters: "VR-" and
  // 32 digits in upper-case hexadecimal.
  EXPECT_TRUE(std::regex_match(device_id, std::regex("VR-[0-9A-F]{32}"))) << device_id;
  EXPECT_EQ(read_bytes(device_id_file()), device_id);  // no line break of its own

  // Only the generated identifier is spliced in; everything else is fixed. The capabilities come
  // in a set order, the first five implemented, and UNATTENDED is the one entry that asks for no
  // consent. None starts enabled or authorized.
  const std::string expected =
      R"({"deviceId":")" + device_id +
      R"(","deviceName":"BureaudeMarie","os":"macos","osVersion":"Darwin 23.1.0","architecture":"x86_64",)"
      R"("appVersion":"0.5.3","role":"agent","capabilities":[)"
      R"({"key":"SCREEN_VIEW","implemented":true,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"POINTER_GUIDANCE","implemented":true,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"ANNOTATIONS","implemented":true,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"MOUSE_CONTROL","implemented":true,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"KEYBOARD_CONTROL","implemented":true,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"CLIPBOARD","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"FILE_TRANSFER","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"RESTART","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
      R"({"key":"UNATTENDED","implemented":false,"requiresConsent":false,"enabled":false,"authorized":false}]})";
  // Comparing serialized text and not Json values also catches a change in member order.
  EXPECT_EQ(to_json_text(*identity), expected);

  // The second call reuses the file.
  EXPECT_EQ(identity_member("deviceId"), device_id);
  EXPECT_EQ(read_bytes(device_id_file()), device_id);
}

TEST_F(CoreCommandsTest, DeviceNameAndSystemVersionFallBack) {
  // An absent name becomes "Mac". A kernel text made only of white space counts the same as an
  // absent one, and both give "macos".
  probe->name.reset();
  probe->kernel = " \n\t";
  EXPECT_EQ(identity_member("deviceName"), "Mac");
  EXPECT_EQ(identity_member("osVersion"), "macos");
  probe->kernel.reset();
  EXPECT_EQ(identity_member("osVersion"), "macos");
}

TEST_F(CoreCommandsTest, DeviceIdFileContentIsTakenTrimmedWhateverItsForm) {
  // An identifier already on disk is not held to the generated "VR-" form. Trimming applies to the
  // answer only, and the file keeps its spaces and line ending.
  write_bytes(device_id_file(), "  mon-identifiant \r\n");
  EXPECT_EQ(identity_member("deviceId"), "mon-identifiant");
  EXPECT_EQ(read_bytes(device_id_file()), "  mon-identifiant \r\n");  // not rewritten

  // An empty file and one with only white space both count as holding no identifier: a new one is
  // created and replaces the content, so the answer and the file agree again.
  for (const std::string blank : {"", " \n\t "}) {
    write_bytes(device_id_file(), blank);
    const std::string created = identity_member("deviceId");
    EXPECT_TRUE(std::regex_match(created, std::regex("VR-[0-9A-F]{32}"))) << created;
    EXPECT_EQ(read_bytes(device_id_file()), created);
  }
}

TEST_F(CoreCommandsTest, UnreadableDeviceIdFileFailsAndIsLeftAsItIs) {
  // The bytes FF and FE can never occur in UTF-8. Unlike a blank file, unreadable content is not
  // replaced: the command fails and the bytes must still be there afterwards.
  write_bytes(device_id_file(), "VR-\xff\xfe");
  const auto invalid = answer("get_device_identity");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "Impossible de lire l'identifiant appareil : contenu illisible (texte UTF-8 invalide)");
  EXPECT_EQ(read_bytes(device_id_file()), "VR-\xff\xfe");

  // All 70,000 bytes are plain letters, so the text is valid and only its size can cause the
  // refusal. The exact limit is not pinned here.
  write_bytes(device_id_file(), std::string(70'000, 'V'));
  EXPECT_EQ(answer("get_device_identity").error(),
            "Impossible de lire l'identifiant appareil : fichier trop volumineux");

  // The file has to go first, since a directory cannot be created over a regular file.
  std::filesystem::remove(device_id_file());
  std::filesystem::create_directory(device_id_file());
  const auto directory = answer("get_device_identity");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Impossible de lire l'identifiant appareil : un dossier est à sa place");
  EXPECT_TRUE(std::filesystem::is_directory(device_id_file()));
}

TEST_F(CoreCommandsTest, AnIdentifierThatCannotBeWrittenFails) {
  // "device-id" leads into a folder that does not exist: nothing to read, nowhere to write.
  std::filesystem::create_symlink(temp / "missing" / "device-id", device_id_file());
  const auto refused = answer("get_device_identity");
  ASSERT_FALSE(refused.has_value());
  // Followed, the link leads nowhere; refused, it is a link in the file's place.
  EXPECT_TRUE(refused.error() == "Impossible d'enregistrer l'identifiant appareil : emplacement introuvable" ||
              refused.error() == "Impossible d'enregistrer l'identifiant appareil : un lien symbolique est à sa place")
      << refused.error();
  // The failed write must not have created the folder the link points into.
  EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
}

TEST_F(CoreCommandsTest, DeviceIdentityPassesOnTheDataFolderTextAndThePoisonedRole) {
  // Only the start of the message is checked, as the resolver's own reason follows it.
  paths->fail_with("pas de dossier");
  const auto no_folder = answer("get_device_identity");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("Impossible de déterminer le dossier Velmo Remote : "))
      << no_folder.error();
  // Passing nullopt makes the resolver work again, so the next failure can come only from the
  // role.
  paths->fail_with(std::nullopt);

  // Poisoning makes reading the role fail, which the command reports as its own text and not as a
  // crash.
  engine::capture_policy_state(app).role.poison_for_test();
  EXPECT_EQ(describe(answer("get_device_identity")), "Rôle indisponible.");
  // The identifier was created before the role was read.
  EXPECT_TRUE(std::filesystem::exists(device_id_file()));
}

TEST(PortalLinkPathTest, AcceptsTheFourSectionsOnly) {
  // The last entry is the longest path allowed: "/mon-velmo/" has 11 characters, and 239 more make
  // 250. A single slash may end a section, and letters, digits, hyphens and underscores may follow
  // it.
  const std::vector<std::string> accepted = {"/",
                                             "/mon-velmo",
                                             "/mon-velmo/",
                                             "/mon-velmo/factures/2024",
                                             "/admin/Clients_2-b",
                                             "/pro",
                                             "/pro/x",
                                             "/mon-velmo/" + std::string(239, 'a')};
  for (const auto& path : accepted) EXPECT_TRUE(core::is_portal_link_path(path)) << path;
  // "/mon-velmox" and "/professionnel" show that a section name must end the path or be followed
  // by a slash; a shared prefix is not enough. Case counts, and empty segments, queries,
  // fragments, dots, percent signs, spaces and accented letters are refused. With 240 letters the
  // path reaches 251 characters, one too many.
  const std::vector<std::string> refused = {"",
                                            "mon-velmo",
                                            "/mon-velmox",
                                            "/mon-velmo//x",
                                            "//",
                                            "/mon-velmo?x=1",
                                            "/mon-velmo#top",
                                            "/mon-velmo/a.b",
                                            "/mon-velmo/%2e",
                                            "/Mon-velmo",
                                            "/ADMIN",
                                            "/professionnel",
                                            "/mon-velmo/é",
                                            "/mon-velmo/a b",
                                            "/mon-velmo/" + std::string(240, 'a'),
                                            "/other"};
  for (const auto& path : refused) EXPECT_FALSE(core::is_portal_link_path(path)) << path;
}

TEST_F(CoreCommandsTest, OpenPortalOpensTheOriginFollowedByThePathInTheBrowser) {
  const std::string origin = core::server_origin().value();
  EXPECT_EQ(describe(answer("dudadu_open_portal", {{"path", "/mon-velmo/factures"}})), "<value> null");
  EXPECT_EQ(describe(answer("dudadu_open_portal", {{"path", "/mon-velmo?x"}})), "Lien Velmo incorrect.");
  // One entry after two calls: the refused path never reached the opener, and the accepted one was
  // joined to the origin unchanged.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{origin + "/mon-velmo/factures"});

  // The path is valid this time, so the answer comes from the browser failing to open and not from
  // the path check.
  opener->fail = true;
  EXPECT_EQ(describe(answer("dudadu_open_portal", {{"path", "/"}})), "Mon Velmo n’a pas pu être ouvert.");
}

TEST_F(CoreCommandsTest, QuitStopsLocallyAndExitsWithCodeZero) {
  EXPECT_EQ(describe(answer("dudadu_quit")), "<value> null");
  // The hook records the exit code instead of ending the process, so the test can go on to see
  // that exactly one exit was asked for.
  EXPECT_EQ(quit_hook->exit_codes(), std::vector<int>{0});
}

TEST_F(CoreCommandsTest, BackupCancelSetsTheFlagWithoutWaitingForABackup) {
  EXPECT_EQ(describe(answer("dudadu_backup_cancel")), "<value> null");
  // No backup is running, yet the flag is set and the command answers at once. The second call
  // shows that cancelling again leaves it set and does not toggle it.
  EXPECT_TRUE(backup::backup_values(app).cancel_requested.load());
  EXPECT_EQ(describe(answer("dudadu_backup_cancel")), "<value> null");
  EXPECT_TRUE(backup::backup_values(app).cancel_requested.load());
}

TEST_F(CoreCommandsTest, PilotActionAlwaysAnswersThatTheSimulatorIsAbsent) {
  // The empty, ordinary and accented actions get the same text, so the answer does not depend on
  // the argument.
  for (const std::string action : {"", "start", "démarrer"}) {
    EXPECT_EQ(describe(answer("dudadu_pilot_action", {{"action", action}})),
              "Le simulateur est absent de cette build.");
  }
}

TEST_F(CoreCommandsTest, DiagnosticsAnswersTheJournalOrItsUnavailableText) {
  // The clock is set before the record is made because the record carries the time:
  // 1,700,000,000,000 comes back as atMs. No status is passed, so it appears as null.
  clock->set_wall_ms(1'700'000'000'000);
  core::record_diagnostic(app, "BACKUP", "SUCCESS");
  EXPECT_EQ(describe(answer("dudadu_diagnostics")),
            R"(<value> [{"atMs":1700000000000,"event":"BACKUP","outcome":"SUCCESS","status":null}])");
  // After poisoning, the records made earlier cannot be read, and the command answers a text in
  // place of a partial journal.
  app.get<core::Diagnostics>().records.poison_for_test();
  EXPECT_EQ(describe(answer("dudadu_diagnostics")), "Diagnostic indisponible.");
}

TEST_F(CoreCommandsTest, ComputerInfoAnswersTheProbesOrTheirTexts) {
  // Neither memory nor disk is known yet, and the memory text wins, so memory is checked first.
  // Each step below supplies one more figure and moves the answer on to the next check.
  EXPECT_EQ(describe(answer("dudadu_computer_info")), "Mémoire indisponible.");
  probe->memory_figures = platform::MemoryFigures{8'000, 3'000};
  EXPECT_EQ(describe(answer("dudadu_computer_info")), "Stockage indisponible.");
  // With a volume mounted at "/", the last missing probe is answered and the command gives a
  // record instead of a text. The disk member is the volume's name, not its device or its mount
  // point.
  disks->add("/", "/dev/disk1s1", "apfs", platform::FakeDiskInventory::local_volume("Macintosh HD", 500, 200));
  probe->processors = 8;
  const auto info = answer("dudadu_computer_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ((*info)["name"], "Cet ordinateur");
  EXPECT_EQ((*info)["memoryTotal"], 8'000);
  EXPECT_EQ((*info)["logicalProcessors"], 8);
  EXPECT_EQ((*info)["disk"], "Macintosh HD");
}

}  // namespace
}  // namespace velmo::dispatcher_test
