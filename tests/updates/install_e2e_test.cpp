// A whole update as it ships: the release script packs and signs a program, its user
// unpacks it in a folder of theirs beside their own file and folder; the script packs a
// newer one, the local provider serves its document and archive, and the running copy
// checks, installs, swaps its own folder and restarts from it with the relaunch record; the
// restarted program says once that it is up to date, and the user's things are untouched.
// A program in the layout of the releases before manifests refuses the update and says why.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "updates/updates_fixture.h"

#include "common/clock.h"
#include "common/encoding.h"
#include "provider/update_feed.h"
#include "updates/relaunch_record.h"

extern char** environ;

namespace velmo::updates_test {
namespace {

namespace fs = std::filesystem;

// Runs a program and waits for it (at most 300 s: the release script packs a large test
// program, slowly on a busy machine); its exit status, or -1.
int run(const std::vector<std::string>& command) {
  std::vector<std::string> texts = command;
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a child, not ordering events
  }
}

class InstallEndToEndTest : public ::testing::Test {
 protected:
  InstallEndToEndTest() {
    std::string pattern = (fs::temp_directory_path() / "velmo-install-XXXXXX").string();
    temp = mkdtemp(pattern.data());
    downloads = temp / "Téléchargements";
    installation = downloads / "velmo-dudadu";
    data = temp / "data";
    out = temp / "out.txt";
    public_key = temp / "release.pub";
    secret_key = temp / "release.sec";
    fs::create_directories(downloads / "Vacances");
    std::ofstream(downloads / "Vacances" / "plage.jpg") << "a user's photo";
    std::ofstream(downloads / "facture.pdf") << "a user's invoice";
  }
  ~InstallEndToEndTest() override {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(read_whole(out));
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  fs::path relaunch_file() const { return data / "fr.velmo.dudadu" / "dudadu-update-relaunch.json"; }
  std::string journal() const { return read_whole(data / "fr.velmo.dudadu" / "dudadu-diagnostics.jsonl"); }
  bool users_files_are_whole() const {
    return read_whole(downloads / "Vacances" / "plage.jpg") == "a user's photo" &&
           read_whole(downloads / "facture.pdf") == "a user's invoice";
  }
  std::vector<std::string> in_downloads() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A key made for this test only, and a release of `version` packed by the script in `folder`.
  void make_key() { ASSERT_EQ(run({"/usr/bin/minisign", "-G", "-W", "-f", "-p", public_key, "-s", secret_key}), 0); }
  void make_release(const std::string& version, const fs::path& folder, const std::string& origin) {
    ASSERT_EQ(run({"/bin/bash", std::string(VELMO_SOURCE_DIR) + "/scripts/release", "--secret-key", secret_key,
                   "--public-key", public_key, "--version", version, "--out", folder, "--origin", origin, "--program",
                   VELMO_UPDATE_CHILD, "--fast"}),
              0);
  }
  static fs::path archive_in(const fs::path& folder, const std::string& version) {
    return folder / ("velmo-dudadu-" + version + "-linux-x86_64.app.tar.gz");
  }
  int check_and_install(const std::string& origin) {
    return run({installation / "velmo-dudadu", "check-and-install", "--origin", origin, "--key",
                base64_encode(read_whole(public_key)), "--data", data, "--out", out, "--installs", "0.5.4"});
  }

  fs::path temp;
  fs::path downloads;
  fs::path installation;
  fs::path public_key;
  fs::path secret_key;
  fs::path data;
  fs::path out;
};

TEST_F(InstallEndToEndTest, AReleaseFromTheScriptIsInstalledAndTheRestartedProgramSaysSoOnce) {
  make_key();
  auto provider = test::Provider::start();
  ASSERT_TRUE(provider);
  // The user unpacks the running release where they keep their own things.
  const fs::path first = temp / "release-0.5.3";
  make_release("0.5.3", first, provider->origin());
  ASSERT_EQ(run({"/bin/tar", "-xzf", archive_in(first, "0.5.3"), "-C", downloads}), 0);
  ASSERT_TRUE(fs::exists(installation / "velmo-dudadu.manifest"));
  std::ofstream(installation / "velmo-dudadu", std::ios::app) << "0.5.3";  // tells the old program apart

  const fs::path release = temp / "release-0.5.4";
  make_release("0.5.4", release, provider->origin());
  test::UpdateFeed feed(*provider, test::TestSigningKey::generate(), "fr.velmo.dudadu");
  feed.serve_release(release / "latest.json", archive_in(release, "0.5.4"));

  ASSERT_EQ(check_and_install(provider->origin()), 0) << read_whole(out);
  const auto said = lines();
  ASSERT_EQ(said.size(), 4u) << read_whole(out);
  EXPECT_EQ(said[0], "checked READY ");
  EXPECT_TRUE(said[1].starts_with("restarted pid "));
  EXPECT_EQ(said[2],
            "notice updated:0.5.4|Mon Velmo est à jour|Version 0.5.4 installée automatiquement. Tout est prêt.");
  EXPECT_EQ(said[3], "hidden 1");  // no window in this stand-in

  // The release's own folder was swapped; the user's file and folder beside it are untouched.
  EXPECT_EQ(read_whole(installation / "velmo-dudadu"), read_whole(VELMO_UPDATE_CHILD));
  EXPECT_EQ(read_whole(installation / "velmo-dudadu.manifest"),
            read_whole(release / "velmo-dudadu" / "velmo-dudadu.manifest"));
  EXPECT_EQ(in_downloads(), (std::vector<std::string>{"Vacances", "facture.pdf", "velmo-dudadu"}));
  EXPECT_TRUE(users_files_are_whole());
  EXPECT_FALSE(fs::exists(relaunch_file()));

  // A second start has nothing to announce.
  fs::remove(out);
  ASSERT_EQ(run({installation / "velmo-dudadu", "restarted", "--data", data, "--out", out, "--installs", "0.5.4"}), 0);
  EXPECT_EQ(lines().size(), 2u) << read_whole(out);
  EXPECT_EQ(lines().back(), "hidden 0");
}

// The program sits among the user's files, as the releases before manifests unpacked, or its
// folder holds a file it did not install: the update is refused, says why, deletes nothing.
TEST_F(InstallEndToEndTest, AFolderThatIsNotTheReleasesOwnIsRefusedAndKeptWhole) {
  make_key();
  auto provider = test::Provider::start();
  ASSERT_TRUE(provider);
  const fs::path release = temp / "release-0.5.4";
  make_release("0.5.4", release, provider->origin());
  test::UpdateFeed feed(*provider, test::TestSigningKey::generate(), "fr.velmo.dudadu");
  feed.serve_release(release / "latest.json", archive_in(release, "0.5.4"));

  struct Case {
    const char* name;
    fs::path folder;  // where the program runs from
    bool with_manifest;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the program among the user's files", downloads, false, "NO_MANIFEST"},
      {"a user's file in the release's folder", downloads / "velmo-dudadu", true, "FOREIGN_ENTRIES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::remove(out);
    installation = c.folder;
    fs::create_directories(installation);
    fs::copy_file(VELMO_UPDATE_CHILD, installation / "velmo-dudadu", fs::copy_options::overwrite_existing);
    std::ofstream(installation / "velmo-dudadu", std::ios::app) << "0.5.3";
    if (c.with_manifest) {
      std::ofstream(installation / "velmo-dudadu.manifest") << "velmo-dudadu-manifest 1\nvelmo-dudadu\n";
      std::ofstream(installation / "mes-notes.txt") << "a user's notes";
    }
    const std::string old_program = read_whole(installation / "velmo-dudadu");

    EXPECT_EQ(check_and_install(provider->origin()), 3) << read_whole(out);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "checked READY ", "not restarted: Installation non confirmée.",
                           "status ERROR L’installation n’a pas abouti : le dossier de Mon Velmo contient des "
                           "éléments qu’il n’a pas installés. Rien n’a été supprimé."}));
    EXPECT_NE(journal().find(R"("event":"UPDATE_INSTALL_FAILED","outcome":")" + c.reason + "\""), std::string::npos)
        << journal();
    EXPECT_EQ(read_whole(installation / "velmo-dudadu"), old_program);
    if (c.with_manifest) {
      EXPECT_EQ(read_whole(installation / "mes-notes.txt"), "a user's notes");
    }
    EXPECT_TRUE(users_files_are_whole());
    std::vector<std::string> expected{"Vacances", "facture.pdf", "velmo-dudadu"};
    EXPECT_EQ(in_downloads(), expected);  // and no staging folder left behind
    EXPECT_FALSE(fs::exists(relaunch_file()));
    fs::remove_all(downloads / "velmo-dudadu");  // a file in the first case, a folder in the second
  }
}

TEST_F(InstallEndToEndTest, ARecordOf900000MsOrMoreIsRemovedAndIgnored) {
  fs::create_directories(installation);
  fs::copy_file(VELMO_UPDATE_CHILD, installation / "velmo-dudadu");
  fs::create_directories(relaunch_file().parent_path());
  const std::uint64_t now = SystemClock::instance().now_ms();
  std::ofstream(relaunch_file()) << updates::write_relaunch({"0.5.4", true, now - 900'000});
  ASSERT_EQ(run({installation / "velmo-dudadu", "restarted", "--data", data, "--out", out, "--installs", "0.5.4"}), 0);
  EXPECT_EQ(lines().size(), 2u) << read_whole(out);
  EXPECT_EQ(lines().back(), "hidden 0");
  EXPECT_FALSE(fs::exists(relaunch_file()));
}

}  // namespace
}  // namespace velmo::updates_test
