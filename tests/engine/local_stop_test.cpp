// The local stop, its marker across a restart and the privacy pause.
#include <string>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "engine/local_stop_marker.h"
#include "engine/capture_policy.h"
#include "engine/local_stop.h"
#include "engine/screen_capture_state.h"

namespace velmo::agent_test {
namespace {

using namespace engine;

class LocalStopTest : public AgentFixture {
 protected:
  void hold(std::string id, std::string status = "ACTIVE") {
    remote_runtime_state(app).lock()->session = plain_session(std::move(id), std::move(status));
  }
};

TEST_F(LocalStopTest, WithoutASessionNothingChanges) {
  EXPECT_EQ(stop_assistance_locally(app).error(), "Aucune assistance à arrêter.");
  EXPECT_FALSE(capture_policy_state(app).stopped_session_id.lock()->has_value());
  EXPECT_FALSE(*capture_policy_state(app).capture_paused.lock());
  EXPECT_FALSE(std::filesystem::exists(file(engine::local_stop_marker_name)));
}

TEST_F(LocalStopTest, AStopIsKeptAcrossARestart) {
  hold("s-\"1\"", "WAITING_CONSENT");
  *screen_capture_state(app).lock() = ScreenCaptureRecord{"s", true};
  auto snapshot = stop_assistance_locally(app);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_TRUE(snapshot->capture_paused);
  EXPECT_TRUE(snapshot->locally_stopped);
  EXPECT_EQ(read(engine::local_stop_marker_name), R"("s-\"1\"")");
  EXPECT_FALSE(screen_capture_state(app).lock()->active);
  EXPECT_EQ(cleared_consent_notices(), 1);

  const auto restarted = next_start();
  ASSERT_TRUE(engine::restore_local_stop(*restarted).has_value());
  EXPECT_FALSE(remote_runtime_snapshot(*restarted)->locally_stopped) << "until the server reports it again";
  remote_runtime_state(*restarted).lock()->session = plain_session("s-\"1\"");
  auto after = remote_runtime_snapshot(*restarted);
  EXPECT_TRUE(after->locally_stopped);
  EXPECT_FALSE(after->capture_paused);
  EXPECT_EQ(set_capture_paused(*restarted, false).error(), "Une assistance arrêtée ne peut pas reprendre.");
}

TEST_F(LocalStopTest, AMarkerThatCannotBeWrittenStillTearsDown) {
  hold("s-1");
  std::filesystem::create_directory(file(engine::local_stop_marker_name));  // a folder in the marker's place
  *screen_capture_state(app).lock() = ScreenCaptureRecord{"s", true};
  EXPECT_EQ(stop_assistance_locally(app).error(), stop_not_kept_text);
  EXPECT_FALSE(screen_capture_state(app).lock()->active);
  EXPECT_EQ(*capture_policy_state(app).stopped_session_id.lock(), "s-1");
  EXPECT_EQ(cleared_consent_notices(), 1);
}

TEST_F(LocalStopTest, RestoreReadsNullAStringOrStopsTheStart) {
  const struct {
    std::string content;
    std::optional<std::string> error;
    std::optional<std::string> stopped;
  } cases[] = {
      {"null", std::nullopt, std::nullopt},
      {"\n\"s-1\"\n", std::nullopt, "s-1"},
      {"\"s-1\"x", "Arrêt local invalide.", std::nullopt},
      {"s-1", "Arrêt local invalide.", std::nullopt},
      {"12", "Arrêt local invalide.", std::nullopt},
      {"", "Arrêt local invalide.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    *capture_policy_state(app).stopped_session_id.lock() = std::nullopt;
    write(engine::local_stop_marker_name, c.content);
    auto restored = engine::restore_local_stop(app);
    if (c.error) {
      EXPECT_EQ(restored.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*capture_policy_state(app).stopped_session_id.lock(), c.stopped);
  }
}

TEST_F(LocalStopTest, ThePauseNeedsAnActiveSessionAndNeverResumesAStoppedOne) {
  EXPECT_EQ(set_capture_paused(app, true).error(), "Aucune session Agent ACTIVE.");
  hold("s-1", "AUTHORIZED");
  EXPECT_EQ(set_capture_paused(app, false).error(), "Aucune session Agent ACTIVE.");
  hold("s-1");
  auto paused = set_capture_paused(app, true);
  ASSERT_TRUE(paused.has_value());
  EXPECT_TRUE(paused->capture_paused);
  EXPECT_FALSE(set_capture_paused(app, false)->capture_paused);
  *capture_policy_state(app).stopped_session_id.lock() = "s-1";
  EXPECT_TRUE(set_capture_paused(app, true)->capture_paused) << "pausing a stopped session is accepted";
  EXPECT_EQ(set_capture_paused(app, false).error(), "Une assistance arrêtée ne peut pas reprendre.");
}

TEST_F(LocalStopTest, TheQuitStopTearsDownEvenWithoutASession) {
  *screen_capture_state(app).lock() = ScreenCaptureRecord{"s", true};
  stop_local_session_on_quit(app);
  EXPECT_FALSE(screen_capture_state(app).lock()->active);
  EXPECT_FALSE(screen_capture_state(app).lock()->session_id.has_value());
}

}  // namespace
}  // namespace velmo::agent_test
