// The relaunch record: its exact form, what a reader accepts, the once-per-process load
// with its age limit, and the "Mon Velmo est à jour" notice.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "updates/relaunch_record.h"
#include "updates/updates_fixture.h"

namespace velmo::updates_test {
namespace {

// The program that reads the record is the one the installation put in place: 0.5.4.
class RelaunchRecordTest : public UpdatesFixture {
 protected:
  RelaunchRecordTest() {
    auto restarted = channel();
    restarted.running_version = "0.5.4";
    use_channel(restarted);
  }
  std::filesystem::path record_file() { return data_folder() / "dudadu-update-relaunch.json"; }
  void write_record(const std::string& text) { std::ofstream(record_file(), std::ios::binary) << text; }
};

TEST_F(RelaunchRecordTest, TheRecordIsWrittenCompactInItsMemberOrderAndReadBack) {
  const updates::Relaunch record{"0.5.4", true, 1'700'000'123'456};
  EXPECT_EQ(updates::write_relaunch(record), R"({"version":"0.5.4","hidden":true,"atMs":1700000123456})");
  EXPECT_EQ(updates::write_relaunch({"0.5.4", false, 7, true}),
            R"({"version":"0.5.4","hidden":false,"atMs":7,"restartFailed":true})");
  ASSERT_TRUE(updates::store_relaunch_record(app, record));
  std::ifstream in(record_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(updates::read_relaunch(text), record);
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "dudadu-update-relaunch.pending"));
}

TEST_F(RelaunchRecordTest, AReaderTakesAnyOrderAndSkipsOtherMembersButNothingElse) {
  struct Case {
    const char* text;
    std::optional<updates::Relaunch> read;
  };
  const std::vector<Case> cases = {
      {R"({"atMs":5,"hidden":false,"version":"1.2.3"})", updates::Relaunch{"1.2.3", false, 5}},
      {R"( {"version":"1.2.3","extra":[1],"hidden":true,"atMs":0} )", updates::Relaunch{"1.2.3", true, 0}},
      {R"({"version":"1.2.3","hidden":true})", std::nullopt},
      {R"({"version":"1.2.3","atMs":5})", std::nullopt},
      {R"({"hidden":true,"atMs":5})", std::nullopt},
      {R"({"version":"1.2.3","hidden":true,"atMs":5,"hidden":false})", std::nullopt},
      {R"({"version":"1.2.3","hidden":true,"atMs":5} x)", std::nullopt},
      {R"({"version":"1.2.3","hidden":"yes","atMs":5})", std::nullopt},
      {R"({"version":1,"hidden":true,"atMs":5})", std::nullopt},
      {R"({"version":"1.2.3","hidden":true,"atMs":-5})", std::nullopt},
      {R"({"version":"1.2.3","hidden":true,"atMs":5.5})", std::nullopt},
      {R"(["1.2.3",true,5])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(updates::read_relaunch(c.text), c.read);
  }
}

TEST_F(RelaunchRecordTest, ARecordIsHonouredUnder900000MsAndRemovedWhateverItHolds) {
  const std::uint64_t now = clock->now_ms();
  struct Case {
    const char* name;
    std::string text;
    std::optional<updates::LoadedRelaunch> loaded;
  };
  auto written_at = [](std::uint64_t at) { return updates::write_relaunch({"0.5.4", true, at}); };
  const std::vector<Case> cases = {
      {"899,999 ms old", written_at(now - 899'999), updates::LoadedRelaunch{"0.5.4", true}},
      {"900,000 ms old", written_at(now - 900'000), std::nullopt},
      {"written in the future", written_at(now + 60'000), updates::LoadedRelaunch{"0.5.4", true}},
      {"not JSON", "{version", std::nullopt},
      {"without hidden", R"({"version":"0.5.4","atMs":1})", std::nullopt},
      {"too large", std::string(5000, ' ') + written_at(now), std::nullopt},
      // The installation was cut short: the program that runs is still the old one.
      {"another version", updates::write_relaunch({"0.5.5", true, now}), std::nullopt},
      // The update was put in place but could not restart: the next start comes when it
      // comes, and still says so.
      {"a failed restart's, a week old", updates::write_relaunch({"0.5.4", false, now - 7 * 86'400'000ULL, true}),
       updates::LoadedRelaunch{"0.5.4", false}},
      {"a failed restart's, for another version", updates::write_relaunch({"0.5.5", false, 1, true}), std::nullopt},
      {"restartFailed other than true", R"({"version":"0.5.4","hidden":false,"atMs":1,"restartFailed":"yes"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(c.text);
    EXPECT_EQ(updates::load_relaunch_marker(app), c.loaded);
    EXPECT_FALSE(std::filesystem::exists(record_file()));
  }
  EXPECT_EQ(updates::load_relaunch_marker(app), std::nullopt);  // no file at all

  // A clock before the epoch reads 0: the age cannot be told, the record stays.
  write_record(written_at(1));
  clock->set_wall_ms(0);
  EXPECT_EQ(updates::load_relaunch_marker(app), (updates::LoadedRelaunch{"0.5.4", true}));
}

TEST_F(RelaunchRecordTest, TheRecordIsLoadedOnceForTheWholeProcessWhoeverAsksFirst) {
  write_record(updates::write_relaunch({"0.5.4", true, clock->now_ms() - 1000}));
  std::vector<std::thread> askers;
  std::atomic<int> hidden{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] { hidden += updates::relaunch_record_says_hidden(app) ? 1 : 0; });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(hidden.load(), 8);
  // A record written later in this run changes nothing.
  write_record(updates::write_relaunch({"0.5.5", false, clock->now_ms()}));
  EXPECT_EQ(updates::relaunch_marker(app), (updates::LoadedRelaunch{"0.5.4", true}));
}

TEST_F(RelaunchRecordTest, TheRestartedProgramPostsUpToDateOnceWithTheVersion) {
  write_record(updates::write_relaunch({"0.5.4", false, clock->now_ms()}));
  std::vector<updates::UpdateNotice> posted;
  const updates::NoticePoster post = [&](const updates::UpdateNotice& notice) { posted.push_back(notice); };
  updates::post_update_installed_notice(app, post);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (updates::UpdateNotice{"updated:0.5.4", "Mon Velmo est à jour",
                                              "Version 0.5.4 installée automatiquement. Tout est prêt.", "Paramètres",
                                              "UPDATE", 86'400}));
  EXPECT_FALSE(updates::relaunch_record_says_hidden(app));
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

// After an installation killed half-way, the old program starts as usual: no notice names the
// version that never arrived, and what the installation left beside the folder goes.
TEST_F(RelaunchRecordTest, ACutShortInstallationAnnouncesNothingAndItsLeftoversGo) {
  auto old_program = channel();
  old_program.running_version = "0.5.3";
  use_channel(old_program);
  write_record(updates::write_relaunch({"0.5.4", true, clock->now_ms()}));
  int posted = 0;
  updates::post_update_installed_notice(app, [&](const updates::UpdateNotice&) { ++posted; });
  EXPECT_EQ(posted, 0);
  EXPECT_FALSE(updates::relaunch_record_says_hidden(app));
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(plugin->leftover_cleanups(), 1);
}

TEST_F(RelaunchRecordTest, WithoutARecordOrADataFolderNothingIsPosted) {
  paths->fail_with("no folder");
  int posted = 0;
  updates::post_update_installed_notice(app, [&](const updates::UpdateNotice&) { ++posted; });
  EXPECT_EQ(posted, 0);
  EXPECT_FALSE(updates::store_relaunch_record(app, {"0.5.4", true, 1}));
}

}  // namespace
}  // namespace velmo::updates_test
