// The two schedulers' cycles, stepped with a fake clock: spacing, battery, assistance,
// session, and the speed test's own record.
#include <fstream>

#include <gtest/gtest.h>

#include "backup/backup_scheduler.h"
#include "backup/backup_settings.h"
#include "support/care_account_fixture.h"
#include "common/files.h"
#include "engine/remote_runtime_state.h"
#include "health/schedules_speedtest.h"
#include "platform/fake/system_probe.h"

namespace velmo::care_test {
namespace {

// Each test sets the fake clock, the stored times or the live conditions, runs a cycle to its end
// and checks whether it reports a run. The backup cycle takes its times from the backup settings,
// while the speed test cycle uses its own JSON record together with a SpeedtestMemory kept between
// cycles. The fixture starts signed in with a folder chosen, so a case only has to take away what
// it wants to test.
constexpr std::uint64_t hour = 3'600'000;
// Large enough that taking 30 hours off it stays positive in unsigned arithmetic.
constexpr std::uint64_t start = 1'800'000'000'000;

class SchedulesTest : public CareAccountFixture {
 protected:
  SchedulesTest() {
    // The probe is declared further down but is already built when this body runs. The tests keep
    // the same object and change its reading between cycles.
    app.provide<platform::SystemProbe>(probe);
    clock->set_wall_ms(start);
    sign_in();
    choose({"documents"});
  }
  bool backup_cycle() { return run(backup::backup_cycle(app, counting)); }
  bool speedtest_cycle() { return run(health::speedtest_cycle(app, memory, counting)); }
  // Both times are overwritten on each call, and nullopt clears the stored one.
  void set_backup_times(std::optional<std::uint64_t> success, std::optional<std::uint64_t> attempt) {
    (void)backup::update_backup_settings(app, [&](backup::Settings& s) {
      s.last_success_ms = success;
      s.last_attempt_ms = attempt;
    });
  }

  std::shared_ptr<platform::FakeSystemProbe> probe = std::make_shared<platform::FakeSystemProbe>();
  // Lives as long as the fixture, so what one cycle remembers is still there for the next cycle of
  // the same test.
  health::SpeedtestMemory memory;
  int runs = 0;
  // Decides the result of the run itself. A cycle whose run fails still returns true, since it
  // reports that a run took place.
  bool run_succeeds = true;
  // The coroutine reaches `this` through the lambda object, which therefore has to outlive the
  // run; as a member it does.
  health::ScheduledRun counting = [this](const core::App&) -> asio::awaitable<bool> {
    ++runs;
    co_return run_succeeds;
  };
};

TEST_F(SchedulesTest, BackupSpacingOfTwentyFourAndTwoHours) {
  struct Case {
    std::optional<std::uint64_t> success_age;
    std::optional<std::uint64_t> attempt_age;
    bool runs;
  };
  // Both limits are inclusive: a success exactly 24 hours old and an attempt exactly 2 hours old
  // allow a run. An attempt one millisecond younger blocks it even when the last success is 30
  // hours old.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true}, {std::nullopt, 3 * hour, true},   {24 * hour - 60'000, 3 * hour, false},
      {24 * hour, 2 * hour, true},        {30 * hour, 2 * hour - 1, false}, {std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    set_backup_times(c.success_age ? std::optional(start - *c.success_age) : std::nullopt,
                     c.attempt_age ? std::optional(start - *c.attempt_age) : std::nullopt);
    runs = 0;
    EXPECT_EQ(backup_cycle(), c.runs);
    EXPECT_EQ(runs, c.runs ? 1 : 0);
  }
  // A stored time ahead of the clock counts as just now.
  set_backup_times(start + hour, std::nullopt);
  // A plain unsigned subtraction would wrap to a huge age and let this backup run.
  EXPECT_FALSE(backup_cycle());
}

TEST_F(SchedulesTest, BackupsNeedThemOnAndAFolder) {
  choose({});
  EXPECT_FALSE(backup_cycle());
  (void)backup::update_backup_settings(app, [](backup::Settings& s) {
    // The folder is put back here so that only the switch can hold the backup.
    s.enabled = false;
    s.folders = {"documents"};
  });
  EXPECT_FALSE(backup_cycle());
}

TEST_F(SchedulesTest, LiveConditionsHoldBothSchedulersBack) {
  struct Case {
    std::string what;
    std::function<void()> set;
    bool runs;
  };
  // On battery the limit is 40 percent, inclusive; on mains or without a battery the charge does
  // not matter.
  const std::vector<Case> cases = {
      {"39 % on battery",
       [this] {
         probe->battery_reading = platform::BatteryReading{39, false, false};
       },
       false},
      {"39 % on mains",
       [this] {
         probe->battery_reading = platform::BatteryReading{39, false, true};
       },
       true},
      {"40 % on battery",
       [this] {
         probe->battery_reading = platform::BatteryReading{40, false, false};
       },
       true},
      {"no battery", [this] { probe->battery_reading.reset(); }, true},
      {"assistance waiting",
       [this] {
         engine::remote_runtime_state(app).lock()->session = engine::AgentRemoteSession{.status = "WAITING_CONSENT"};
       },
       false},
      {"assistance ended",
       [this] { engine::remote_runtime_state(app).lock()->session = engine::AgentRemoteSession{.status = "ENDED"}; },
       true},
      {"signed out", [this] { auth::auth_state(app).lock()->connected = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so each starts from no battery, no assistance and a signed-in
    // user before its own change is applied.
    probe->battery_reading.reset();
    engine::remote_runtime_state(app).lock()->session.reset();
    sign_in();
    c.set();
    set_backup_times(std::nullopt, std::nullopt);
    // The record and the memory are both cleared, or the speed test run of the previous case would
    // hold this one back by its spacing.
    std::filesystem::remove(data_dir / "dudadu-speedtest.json");
    memory = {};
    EXPECT_EQ(backup_cycle(), c.runs);
    EXPECT_EQ(speedtest_cycle(), c.runs);
  }
}

TEST_F(SchedulesTest, TheSpeedTestRecordsItsAttemptsAndSuccesses) {
  EXPECT_TRUE(speedtest_cycle());
  EXPECT_EQ(*read_file_capped(data_dir / "dudadu-speedtest.json", 1000),
            R"({"lastSuccessMs":1800000000000,"lastAttemptMs":1800000000000})");
  clock->set_wall_ms(start + 23 * hour);
  EXPECT_FALSE(speedtest_cycle());
  clock->set_wall_ms(start + 24 * hour);
  run_succeeds = false;
  EXPECT_TRUE(speedtest_cycle());
  // The failed run moves only the attempt; the success stays at the first run.
  EXPECT_EQ(health::read_auto_state(app), (health::AutoState{start, start + 24 * hour}));
  clock->set_wall_ms(start + 25 * hour);
  EXPECT_FALSE(speedtest_cycle());  // 1 h after a failed attempt
  clock->set_wall_ms(start + 26 * hour);
  // The last success is now 26 hours old and the failed attempt 2 hours old, so both limits are
  // met.
  EXPECT_TRUE(speedtest_cycle());
  EXPECT_EQ(runs, 3);
}

TEST_F(SchedulesTest, AnUnwritableSpeedTestRecordDoesNotRunAtEveryCycle) {
  std::filesystem::create_directory(data_dir / "dudadu-speedtest.json");  // no file can be written there
  run_succeeds = false;
  EXPECT_TRUE(speedtest_cycle());
  // The attempt could not be stored, so only `memory` can hold this cycle back. It applies the
  // same 2 hours after a failure, as the run below shows.
  clock->set_wall_ms(start + 30 * 60'000);
  EXPECT_FALSE(speedtest_cycle());
  clock->set_wall_ms(start + 2 * hour);
  EXPECT_TRUE(speedtest_cycle());
}

TEST_F(SchedulesTest, TheSpeedTestRecordIsReadStrictly) {
  // In order: a missing member, a negative time, a duplicate member and a trailing character.
  for (const char* text :
       {R"({"lastSuccessMs":5})", R"({"lastSuccessMs":5,"lastAttemptMs":-1})",
        R"({"lastSuccessMs":5,"lastAttemptMs":6,"lastAttemptMs":7})", R"({"lastSuccessMs":5,"lastAttemptMs":6}x)"}) {
    EXPECT_FALSE(health::parse_auto_state(text)) << text;
  }
  // Unknown members, another order and surrounding spaces are accepted.
  EXPECT_EQ(health::parse_auto_state(R"( {"autre":1,"lastAttemptMs":6,"lastSuccessMs":5} )"),
            (health::AutoState{5, 6}));
}

}  // namespace
}  // namespace velmo::care_test
