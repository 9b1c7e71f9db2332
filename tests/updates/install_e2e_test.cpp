// A whole update as it ships: the release script packs and signs a newer program, the
// local provider serves its document and archive, and a running copy of the program, in a
// temporary installation folder, checks, installs, swaps the folder and restarts from it
// with the relaunch record; the restarted program says once that it is up to date.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs a program and waits for it (at most 120 s); its exit status, or -1.
int run(const std::vector<std::string>& command) {
  std::vector<std::string> texts = command;
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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
    installation = temp / "Applications" / "velmo-dudadu";
    data = temp / "data";
    out = temp / "out.txt";
    fs::create_directories(installation);
    fs::copy_file(VELMO_UPDATE_CHILD, installation / "velmo-dudadu");
    std::ofstream(installation / "old-version") << "0.5.3";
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

  fs::path temp;
  fs::path installation;
  fs::path data;
  fs::path out;
};

TEST_F(InstallEndToEndTest, AReleaseFromTheScriptIsInstalledAndTheRestartedProgramSaysSoOnce) {
  // A key made for this test only.
  const fs::path public_key = temp / "release.pub";
  const fs::path secret_key = temp / "release.sec";
  ASSERT_EQ(run({"/usr/bin/minisign", "-G", "-W", "-f", "-p", public_key, "-s", secret_key}), 0);

  auto provider = test::Provider::start();
  ASSERT_TRUE(provider);
  const fs::path release = temp / "release";
  ASSERT_EQ(run({"/bin/bash", std::string(VELMO_SOURCE_DIR) + "/scripts/release", "--secret-key", secret_key,
                 "--public-key", public_key, "--version", "0.5.4", "--out", release, "--origin", provider->origin(),
                 "--program", VELMO_UPDATE_CHILD}),
            0);
  const fs::path archive = release / "velmo-dudadu-0.5.4-linux-x86_64.app.tar.gz";
  ASSERT_TRUE(fs::exists(archive));
  test::UpdateFeed feed(*provider, test::TestSigningKey::generate(), "fr.velmo.dudadu");
  feed.serve_release(release / "latest.json", archive);

  const std::string key = base64_encode(read_whole(public_key));
  ASSERT_EQ(run({installation / "velmo-dudadu", "check-and-install", "--origin", provider->origin(), "--key", key,
                 "--data", data, "--out", out, "--installs", "0.5.4"}),
            0)
      << read_whole(out);
  const auto said = lines();
  ASSERT_EQ(said.size(), 4u) << read_whole(out);
  EXPECT_EQ(said[0], "checked READY ");
  EXPECT_TRUE(said[1].starts_with("restarted pid "));
  EXPECT_EQ(said[2],
            "notice updated:0.5.4|Mon Velmo est à jour|Version 0.5.4 installée automatiquement. Tout est prêt.");
  EXPECT_EQ(said[3], "hidden 1");  // no window in this stand-in

  // The folder was swapped: the new program in place, the old content gone, nothing beside it.
  EXPECT_EQ(read_whole(installation / "velmo-dudadu"), read_whole(VELMO_UPDATE_CHILD));
  EXPECT_FALSE(fs::exists(installation / "old-version"));
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(installation.parent_path()))
    siblings.push_back(entry.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{"velmo-dudadu"});
  EXPECT_FALSE(fs::exists(relaunch_file()));

  // A second start has nothing to announce.
  fs::remove(out);
  ASSERT_EQ(run({installation / "velmo-dudadu", "restarted", "--data", data, "--out", out, "--installs", "0.5.4"}), 0);
  EXPECT_EQ(lines().size(), 2u) << read_whole(out);
  EXPECT_EQ(lines().back(), "hidden 0");
}

TEST_F(InstallEndToEndTest, ARecordOf900000MsOrMoreIsRemovedAndIgnored) {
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
