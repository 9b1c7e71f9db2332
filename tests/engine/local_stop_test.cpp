// The local stop, its marker across a restart and the privacy pause.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "support/held_by_pipe.h"
#include "engine/local_stop_marker.h"
#include <algorithm>

#include "core/diagnostics.h"
#include "engine/agent_signing.h"
#include "engine/capture_gates.h"
#include "engine/capture_policy.h"
#include "engine/runtime_loop.h"
#include "engine/local_stop.h"
#include "engine/screen_capture_state.h"

namespace velmo::agent_test {
namespace {

using namespace engine;

// Follows a stop made on this computer from the moment it is asked for to its effect after a
// restart. A stop lives in two places, the capture policy state in memory and a marker file in the
// data folder, and restore_local_stop carries it from the second to the first. When the marker
// cannot be read, the stop is held as one of an unknown session until the next heartbeat attempt
// settles it. The agent cycles against the local provider show what the server then hears.
// Sessions are either placed directly in the runtime record with `hold` or offered by the
// provider.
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
  // The quotes in the id prove that the marker is written as an escaped JSON string, and the
  // status proves that a stop does not need an ACTIVE session.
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
  // Only the id is restored. It counts as a stop when it equals the id of the current session, and
  // the new App has none yet.
  EXPECT_FALSE(remote_runtime_snapshot(*restarted)->locally_stopped) << "until the server reports it again";
  remote_runtime_state(*restarted).lock()->session = plain_session("s-\"1\"");
  auto after = remote_runtime_snapshot(*restarted);
  EXPECT_TRUE(after->locally_stopped);
  // The marker holds no pause, so that flag starts cleared after a restart. The stop alone is what
  // refuses the resume below.
  EXPECT_FALSE(after->capture_paused);
  EXPECT_EQ(set_capture_paused(*restarted, false).error(), "Une assistance arrêtée ne peut pas reprendre.");
}

TEST_F(LocalStopTest, AMarkerThatCannotBeWrittenStillTearsDown) {
  hold("s-1");
  std::filesystem::create_directory(file(engine::local_stop_marker_name));  // a folder in the marker's place
  *screen_capture_state(app).lock() = ScreenCaptureRecord{"s", true};
  // The error says only that the stop was not kept on disk. Capture is ended and the id is held in
  // memory all the same, so a caller must not read this error as "nothing was stopped".
  EXPECT_EQ(stop_assistance_locally(app).error(), stop_not_kept_text);
  EXPECT_FALSE(screen_capture_state(app).lock()->active);
  EXPECT_EQ(*capture_policy_state(app).stopped_session_id.lock(), "s-1");
  EXPECT_EQ(cleared_consent_notices(), 1);
}

TEST_F(LocalStopTest, RestoreReadsNullAStringOrCountsADamagedMarkerAsAStop) {
  // Only JSON null and a JSON string are intact markers, with white space allowed around them.
  // Text after the string, a bare word, a number and an empty file are damage, which leaves no id
  // but sets the flag for an unknown session.
  const struct {
    std::string content;
    bool damaged;
    std::optional<std::string> stopped;
  } cases[] = {
      {"null", false, std::nullopt}, {"\n\"s-1\"\n", false, "s-1"}, {"\"s-1\"x", true, std::nullopt},
      {"s-1", true, std::nullopt},   {"12", true, std::nullopt},    {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    *capture_policy_state(app).stopped_session_id.lock() = std::nullopt;
    *capture_policy_state(app).stop_of_unknown_session.lock() = false;
    write(engine::local_stop_marker_name, c.content);
    // Damage is not a failure of the restore: the call still succeeds and reports it through the
    // state.
    auto restored = engine::restore_local_stop(app);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(*capture_policy_state(app).stopped_session_id.lock(), c.stopped);
    EXPECT_EQ(*capture_policy_state(app).stop_of_unknown_session.lock(), c.damaged);
    // An intact marker stays in place for later starts; a damaged one no longer occupies the name,
    // so a new one can be written there.
    EXPECT_EQ(std::filesystem::exists(file(engine::local_stop_marker_name)), !c.damaged);
  }
}

// What a damaged marker held stays beside it, each under its own name, and each is journalled.
TEST_F(LocalStopTest, DamagedMarkersAreKeptAsideAndJournalled) {
  write(engine::local_stop_marker_name, "\"s-1");
  ASSERT_TRUE(engine::restore_local_stop(app).has_value());
  std::filesystem::create_directory(file(engine::local_stop_marker_name));  // unreadable
  ASSERT_TRUE(engine::restore_local_stop(app).has_value());
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(engine::damaged_marker_prefix)) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 2u);
  // Directory order is unspecified. Sorted by name, the file kept first comes before the folder
  // kept second.
  std::ranges::sort(kept);
  EXPECT_EQ(read(kept[0]), "\"s-1");
  EXPECT_TRUE(std::filesystem::is_directory(file(kept[1])));
  EXPECT_FALSE(std::filesystem::exists(file(engine::local_stop_marker_name)));
  std::size_t journalled = 0;
  for (const auto& record : *app.get<core::Diagnostics>().records.lock()) {
    journalled += record.event == "LOCAL_STOP" && record.outcome == "DAMAGED_KEPT";
  }
  EXPECT_EQ(journalled, 2u);
}

// The stop whose session was lost takes the first session the server reports: that one is
// never started and the server hears of its stop; a later session goes as usual.
TEST_F(LocalStopTest, AStopOfAnUnknownSessionRefusesTheReportedSessionOnly) {
  const auto record = enroll();
  sign_in_listing(record.device_id);
  show_main_window();
  write(engine::local_stop_marker_name, "{");
  ASSERT_TRUE(engine::restore_local_stop(app).has_value());
  const auto starts = [this] {
    std::size_t count = 0;
    for (const auto& request : provider->requests()) count += request.path == start_session_path;
    return count;
  };

  agent_api->offer("s-1");
  agent_api->consent();
  run_agent_cycle_playing_main();
  main_thread->drain();
  // The session was offered and consented to, so without the restored stop it would have been
  // started in this cycle.
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(*capture_policy_state(app).stopped_session_id.lock(), "s-1");
  EXPECT_TRUE(remote_runtime_snapshot(app)->locally_stopped);
  EXPECT_FALSE(authorize_capture(app).has_value());
  EXPECT_EQ(read(engine::local_stop_marker_name), "\"s-1\"") << "a fresh marker, the damaged one stays aside";
  // The first cycle learned the id from the server's answer, so a heartbeat can carry the stop
  // only from the second one on.
  run_agent_cycle_playing_main();
  EXPECT_EQ(agent_api->reported_stops().back(), "s-1") << "the next heartbeat tells the server";

  agent_api->end();
  // The stop is now tied to "s-1", so another id is free to start.
  agent_api->offer("s-2");
  agent_api->consent();
  run_agent_cycle_playing_main();
  main_thread->drain();
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(runtime_record().session->status, "ACTIVE");
  EXPECT_FALSE(remote_runtime_snapshot(app)->locally_stopped);
}

// A named pipe in the marker's place is damage like any other: the start does not wait
// for a writer, and the pipe goes aside.
TEST_F(LocalStopTest, APipeInTheMarkersPlaceCountsAsADamagedMarker) {
  const auto marker = file(engine::local_stop_marker_name);
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  std::expected<void, std::string> restored;
  // Opening a named pipe for reading normally blocks until someone opens it for writing, and
  // nobody does here. The restore therefore runs under a helper that tells whether it ended in
  // time.
  const bool in_time =
      test_support::ends_without_waiting_on(marker, [&] { restored = engine::restore_local_stop(app); });
  ASSERT_TRUE(in_time) << "the start waited on the pipe";
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(*capture_policy_state(app).stop_of_unknown_session.lock());
  // symlink_status looks at the name itself and does not open the pipe.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(marker)));
}

// The lost stop is settled by the first heartbeat attempt, answered or not: a session that
// comes days later is never taken for the stopped one.
TEST_F(LocalStopTest, AStopOfAnUnknownSessionEndsWithTheFirstHeartbeatAttempt) {
  const auto record = enroll();
  sign_in_listing(record.device_id);
  show_main_window();
  write(engine::local_stop_marker_name, "{");
  ASSERT_TRUE(engine::restore_local_stop(app).has_value());
  agent_api->override_answer(std::string(heartbeat_path), test::ScriptedAnswer{.status = 503, .body = "{}"});
  run_agent_cycle_playing_main();  // the server is out of reach at first
  // The flag is cleared although the 503 named no session. Had it stayed set, "s-new" below would
  // have been taken for the stopped session.
  EXPECT_FALSE(*capture_policy_state(app).stop_of_unknown_session.lock());

  // Gives the heartbeat route back to the provider's normal answer.
  agent_api->override_answer(std::string(heartbeat_path), std::nullopt);
  agent_api->offer("s-new");
  agent_api->consent();
  run_agent_cycle_playing_main();
  main_thread->drain();
  EXPECT_FALSE(capture_policy_state(app).stopped_session_id.lock()->has_value());
  EXPECT_EQ(runtime_record().session->status, "ACTIVE") << "the new session starts";
  EXPECT_FALSE(remote_runtime_snapshot(app)->locally_stopped);
  EXPECT_FALSE(std::filesystem::exists(file(engine::local_stop_marker_name)));
}

TEST_F(LocalStopTest, ThePauseNeedsAnActiveSessionAndNeverResumesAStoppedOne) {
  EXPECT_EQ(set_capture_paused(app, true).error(), "Aucune session Agent ACTIVE.");
  hold("s-1", "AUTHORIZED");
  // Lifting a pause needs an ACTIVE session just as setting one does.
  EXPECT_EQ(set_capture_paused(app, false).error(), "Aucune session Agent ACTIVE.");
  hold("s-1");
  auto paused = set_capture_paused(app, true);
  ASSERT_TRUE(paused.has_value());
  EXPECT_TRUE(paused->capture_paused);
  EXPECT_FALSE(set_capture_paused(app, false)->capture_paused);
  *capture_policy_state(app).stopped_session_id.lock() = "s-1";
  // The two directions differ: a pause can only close capture further, while a resume would work
  // against the stop.
  EXPECT_TRUE(set_capture_paused(app, true)->capture_paused) << "pausing a stopped session is accepted";
  EXPECT_EQ(set_capture_paused(app, false).error(), "Une assistance arrêtée ne peut pas reprendre.");
}

TEST_F(LocalStopTest, TheQuitStopTearsDownEvenWithoutASession) {
  *screen_capture_state(app).lock() = ScreenCaptureRecord{"s", true};
  // Without a session stop_assistance_locally answers an error, but quitting still has to end a
  // capture that is marked active.
  stop_local_session_on_quit(app);
  EXPECT_FALSE(screen_capture_state(app).lock()->active);
  EXPECT_FALSE(screen_capture_state(app).lock()->session_id.has_value());
}

}  // namespace
}  // namespace velmo::agent_test
