// The automatic updates stepped with a fake clock: the check intervals and their backoff,
// and the automatic installation only when no assistance or remote control runs and the
// user is away.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "control/control_state.h"
#include "updates/update_task.h"
#include "updates/updates_fixture.h"

namespace velmo::updates_test {
namespace {

using updates::WindowPresence;

constexpr std::uint64_t start_ms = 1'700'000'000'000;
constexpr std::uint64_t period_ms = 30'000;

class UpdateTaskTest : public UpdatesFixture {
 protected:
  UpdateTaskTest() {
    hooks.read_status = [this] { return status; };
    hooks.assistance_in_progress = [this] {
      asked.push_back("assistance");
      return assistance;
    };
    hooks.remote_control_busy = [this] {
      asked.push_back("control");
      return control;
    };
    hooks.user_away = [this]() -> asio::awaitable<bool> {
      asked.push_back("away");
      co_return away;
    };
    hooks.install = [this]() -> asio::awaitable<void> {
      ++installs;
      co_return;
    };
    hooks.check = [this]() -> asio::awaitable<void> {
      checks_at.push_back(now);
      if (!outcomes.empty()) {
        status = outcomes.front();
        outcomes.erase(outcomes.begin());
      }
      co_return;
    };
  }

  // Runs cycles every 30 s until `until_ms` after the start.
  void run_until(updates::UpdateTask& task, std::uint64_t until_ms) {
    while (now <= start_ms + until_ms) {
      await(task.run_one_cycle(now));
      now += period_ms;
    }
  }
  // The seconds between consecutive checks.
  std::vector<std::uint64_t> gaps() const {
    std::vector<std::uint64_t> seconds;
    for (std::size_t i = 1; i < checks_at.size(); ++i) seconds.push_back((checks_at[i] - checks_at[i - 1]) / 1000);
    return seconds;
  }

  updates::UpdateTaskHooks hooks;
  std::uint64_t now = start_ms;
  std::string status;
  std::vector<std::string> outcomes;  // the status each check leaves, in order
  std::vector<std::uint64_t> checks_at;
  bool assistance = false;
  bool control = false;
  bool away = false;
  std::vector<std::string> asked;
  int installs = 0;
};

TEST(UpdateTaskRulesTest, TheCheckIntervalFollowsTheStatusAndTheFailures) {
  struct Case {
    const char* status;
    std::uint32_t failures;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {"ERROR", 0, 60},
      {"OFFLINE", 1, 120},
      {"ERROR", 2, 240},
      {"OFFLINE", 3, 480},
      {"ERROR", 4, 960},
      {"ERROR", 5, 1800},
      {"OFFLINE", 40, 1800},
      {"OFFLINE", UINT32_MAX, 1800},
      {"WAITING_ASSISTANCE", 7, 30},
      {"UP_TO_DATE", 3, 1800},
      {"", 3, 1800},
      {"READY", 0, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.failures));
    EXPECT_EQ(updates::check_interval_ms(c.status, c.failures), c.seconds * 1000);
  }
}

TEST(UpdateTaskRulesTest, TheUserIsAwayWithoutAVisibleWindowOrAfter180SecondsWithoutInput) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    WindowPresence window;
    std::optional<double> idle_seconds;
    bool away;
    bool idle_asked;
  };
  const WindowPresence shown{true, true, false};
  const std::vector<Case> cases = {
      {"no window", {false, {}, {}}, 0, true, false},
      {"hidden", {true, false, {}}, 0, true, false},
      {"minimised", {true, true, true}, 0, true, false},
      {"visibility unknown, minimised", {true, {}, true}, 0, true, false},
      {"shown, typing", shown, 2.5, false, true},
      {"shown, 179.999 s idle", shown, 179.999, false, true},
      {"shown, 180 s idle", shown, 180.0, true, true},
      {"shown, idle unknown", shown, std::nullopt, false, true},
      {"shown, idle not a number", shown, nan, false, true},
      {"shown, idle infinite", shown, inf, false, true},
      {"shown, idle negative", shown, -200.0, false, true},
      {"nothing answers", {true, {}, {}}, 500.0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    const auto idle = [&]() -> std::optional<double> {
      asked = true;
      return c.idle_seconds;
    };
    EXPECT_EQ(updates::user_is_away(c.window, idle), c.away);
    EXPECT_EQ(asked, c.idle_asked);
  }
  EXPECT_EQ(updates::idle_reading_ms(1e12), 2'147'483'647u);
  EXPECT_EQ(updates::idle_reading_ms(1.9999), 1999u);
}

TEST_F(UpdateTaskTest, UnsuccessfulChecksBackOffAndAnUpToDateCheckResetsTheCount) {
  outcomes = {"OFFLINE", "ERROR", "OFFLINE", "ERROR", "OFFLINE", "ERROR", "OFFLINE", "UP_TO_DATE", "OFFLINE"};
  updates::UpdateTask task(hooks);
  run_until(task, 4 * 3600 * 1000);
  // The first check at once (the last check is "never"), then 120, 240, 480, 960 and 1,800 s
  // apart; after "UP_TO_DATE", 1,800 s, and a new failure starts again at 120 s.
  auto seen = gaps();
  ASSERT_GE(seen.size(), 9u);
  seen.resize(9);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{120, 240, 480, 960, 1800, 1800, 1800, 1800, 120}));
  EXPECT_EQ(checks_at.front(), start_ms);
}

TEST_F(UpdateTaskTest, WhileAnAssistanceHoldsTheUpdateBackEveryCycleChecks) {
  status = "WAITING_ASSISTANCE";
  updates::UpdateTask task(hooks);
  run_until(task, 5 * period_ms);
  EXPECT_EQ(gaps(), (std::vector<std::uint64_t>{30, 30, 30, 30, 30}));
}

TEST_F(UpdateTaskTest, AReadyUpdateIsInstalledOnlyWithoutAssistanceOrControlAndWithTheUserAway) {
  struct Case {
    bool assistance;
    bool control;
    bool away;
    std::vector<std::string> asked;
    int installs;
  };
  const std::vector<Case> cases = {
      {false, false, true, {"assistance", "control", "away"}, 1},
      {false, false, false, {"assistance", "control", "away"}, 0},
      {true, false, true, {"assistance"}, 0},
      {false, true, true, {"assistance", "control"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installs);
    status = "READY";
    assistance = c.assistance;
    control = c.control;
    away = c.away;
    asked.clear();
    installs = 0;
    updates::UpdateTask task(hooks);
    await(task.run_one_cycle(now));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(installs, c.installs);
    EXPECT_TRUE(checks_at.empty());  // no check while an update is ready
  }
}

// An installation that keeps failing, an hour of cycles on the App's clock with the App's own
// hooks: the update is downloaded and tried once, the failure backs the checks off, and the
// version is fetched again only once the user asks.
TEST_F(UpdateTaskTest, AFailingInstallationBacksOffAndIsNotFetchedAgainUntilTheUserAsks) {
  platform::FakeSelfUpdate::Script script;
  script.feed = std::optional<platform::UpdateOffer>(good_offer(channel(), "0.5.4"));
  script.install = std::unexpected(platform::UpdateError{platform::UpdateErrorKind::Install, "disk full"});
  plugin->set_script(script);
  updates::UpdateTask task(updates::update_task_hooks(app, {}));  // no window: the user is away
  for (int cycle = 0; cycle < 120; ++cycle) {
    await(task.run_one_cycle(clock->now_ms()));
    clock->advance(std::chrono::milliseconds(period_ms));
  }
  EXPECT_EQ(plugin->downloads().size(), 1u);
  EXPECT_EQ(plugin->installed_archives().size(), 1u);
  // The failed installation at 30 s, then checks 120, 240, 480 and 960 s apart.
  EXPECT_EQ(plugin->feed_requests(), 5);
  EXPECT_EQ(task.failures(), 5u);
  EXPECT_EQ(record().status, "ERROR");
  EXPECT_EQ(record().error, "L’installation n’a pas abouti. Relancez la vérification.");

  // The settings button: the user's check downloads it again, and the next cycle tries it.
  ASSERT_EQ(check()->status, "READY");
  EXPECT_EQ(plugin->downloads().size(), 2u);
  await(task.run_one_cycle(clock->now_ms()));
  EXPECT_EQ(plugin->installed_archives().size(), 2u);

  // A newer version than the one that failed is fetched by the loop itself.
  script.feed = std::optional<platform::UpdateOffer>(good_offer(channel(), "0.5.5"));
  plugin->set_script(script);
  clock->advance(std::chrono::hours(1));
  await(task.run_one_cycle(clock->now_ms()));
  EXPECT_EQ(plugin->downloads().size(), 3u);
  EXPECT_EQ(record().status, "READY");
}

TEST_F(UpdateTaskTest, TheAppHooksReadTheRealStates) {
  auto real = updates::update_task_hooks(app, {});
  EXPECT_EQ(real.read_status(), "");
  put_ready_update("0.5.4");
  EXPECT_EQ(real.read_status(), "READY");
  updates::update_state(app).record.poison_for_test();
  EXPECT_EQ(real.read_status(), "");

  EXPECT_FALSE(real.assistance_in_progress());
  hold_session("AUTHORIZED");
  EXPECT_TRUE(real.assistance_in_progress());
  hold_session("ENDED");
  EXPECT_FALSE(real.assistance_in_progress());

  EXPECT_FALSE(real.remote_control_busy());
  control::control_state(app).lock()->session_id = "session-1";
  EXPECT_TRUE(real.remote_control_busy());
  control::control_state(app).lock()->session_id.reset();
  control::control_state(app).lock()->control = true;
  EXPECT_TRUE(real.remote_control_busy());
  control::control_state(app).poison_for_test();
  EXPECT_TRUE(real.remote_control_busy());

  // Without a window host there is no window: the user counts as away.
  EXPECT_TRUE(await(real.user_away()));
}

}  // namespace
}  // namespace velmo::updates_test
