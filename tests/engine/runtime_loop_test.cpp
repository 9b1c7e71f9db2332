// The agent runtime loop against the local provider: the outcome table, the scripted
// assistance from the offer to its end, the consent notice, the session start and the
// failures that land in lastError. Cycles are stepped one by one on the test thread.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "auth/auth_state.h"
#include "auth/refresh.h"
#include "common/http.h"
#include "engine/agent_records.h"
#include "engine/agent_signing.h"
#include "engine/capture_gates.h"
#include "engine/capture_policy.h"
#include "engine/guide_frame_codec.h"
#include "engine/runtime_loop.h"
#include "engine/runtime_snapshot.h"
#include "engine/engine_texts.h"
#include "engine/screen_capture_state.h"
#include "control/monitor_id.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guidance_state.h"
#include "health/health_state.h"
#include "provider/account_service.h"
#include "support/run_task.h"

namespace velmo::agent_test {
namespace {

using namespace engine;
using namespace std::chrono_literals;

// Tests script the provider's answers, step a cycle, then look at the stored runtime record, the
// provider's request log or the events the host emitted.
class RuntimeLoopTest : public AgentFixture {
 protected:
  // Enrolled, signed in with an account that lists the device, main window shown.
  void ready() {
    // Enrolment comes first because it yields the device id that the signed-in account must list.
    // Without that match the loop stores no session.
    record = enroll();
    sign_in_listing(record.device_id);
    show_main_window();
  }
  // One cycle on the App's runtime; the test thread plays the main thread meanwhile (a
  // cycle that shows guidance waits for it).
  std::chrono::milliseconds cycle() {
    // The pause returned is the wait the loop asks for before its next cycle, which lets tests
    // check the pace without sleeping. The drain after it runs what the cycle left queued for the
    // main thread, so window and overlay checks see a settled state.
    const auto pause = run_agent_cycle_playing_main();
    main_thread->drain();
    return pause;
  }
  std::chrono::milliseconds cycle_playing_main() { return cycle(); }
  // The provider's log covers the whole test, so the count is a running total and not that of the
  // last cycle.
  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : provider->requests()) count += request.path == path;
    return count;
  }
  // The frames sent to the overlay page, null for a clearing.
  std::vector<Json> overlay_events() const {
    std::vector<Json> payloads;
    for (const auto& event : host->emitted()) {
      if (event.event == "velmo-guidance") payloads.push_back(event.payload);
    }
    return payloads;
  }
  // A GUIDE frame of session "s-1" over the first monitor, as the server sends it.
  Json guide_frame(std::uint64_t sequence, std::string grant) {
    guidance::GuideFrame frame;
    frame.session_id = "s-1";
    frame.grant_id = std::move(grant);
    // The id is computed from the host's own first monitor, so the frame points at a screen that
    // exists. The host must have at least one.
    frame.monitor_id = control::monitor_id(host->monitors.front());
    frame.mode = "GUIDE";
    frame.consent_recorded = true;
    frame.sequence = sequence;
    // The expiry is counted from the test clock, three seconds ahead, so a frame built just before
    // a cycle is still current when the cycle handles it.
    frame.expires_at_ms = clock->now_ms() + 3000;
    frame.items = {guidance::GuideItem{"p1", guidance::GuideKind::Pointer, 0.5, 0.5, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt}};
    return protocol_guide_frame_json(frame);
  }
  // Sets both halves of the permission in the server's session, the grant id and the time of
  // consent. A frame is shown when its own grant id matches the session's, so tests change the two
  // together.
  void guidance_granted(const std::string& grant) {
    agent_api->set_session_member("guidanceGrantId", grant);
    agent_api->set_session_member("guidanceConsentedAtMs", 1);
  }
  bool paused() { return *capture_policy_state(app).capture_paused.lock(); }
  void pause() { *capture_policy_state(app).capture_paused.lock() = true; }

  // Capture was on; a cycle that tears it down empties it.
  void mark_capturing() { *screen_capture_state(app).lock() = ScreenCaptureRecord{"s", true}; }
  bool capturing() { return screen_capture_state(app).lock()->active; }

  core::EnrollmentState record;
};

TEST_F(RuntimeLoopTest, NotEnrolledSendsNothing) {
  // Capture is marked as on beforehand, so finding it off at the end proves that the cycle tore it
  // down. Starting from off would prove nothing.
  mark_capturing();
  EXPECT_EQ(cycle(), pause_when_idle);
  EXPECT_TRUE(provider->requests().empty());
  const auto state = runtime_record();
  EXPECT_FALSE(state.server_connected);
  EXPECT_FALSE(state.session.has_value());
  // A device that is not enrolled is an ordinary state, not a failure, so no error is reported.
  EXPECT_FALSE(state.last_error.has_value());
  EXPECT_FALSE(capturing());
}

// An update being put in place marks the runtime record instead of holding its lock: the
// loop then sends nothing and takes no session in, and picks up once the mark is gone.
TEST_F(RuntimeLoopTest, WhileAnUpdateIsPutInPlaceNoAssistanceIsTakenIn) {
  ready();
  agent_api->offer("s-1");
  remote_runtime_state(app).lock()->update_installing = true;
  // No session is held, yet the loop asks for the pause of an assistance rather than the idle one.
  EXPECT_EQ(cycle(), pause_during_assistance);
  // The heartbeat itself is withheld, not just its answer. The offer therefore stays with the
  // provider, and the cycle after the mark is removed finds it unchanged.
  EXPECT_EQ(requests_to(heartbeat_path), 0u);
  EXPECT_FALSE(runtime_record().session.has_value());
  EXPECT_TRUE(posted_notices().empty());

  remote_runtime_state(app).lock()->update_installing = false;
  EXPECT_EQ(cycle(), pause_during_assistance);
  ASSERT_TRUE(runtime_record().session.has_value());
  EXPECT_EQ(runtime_record().session->status, "WAITING_CONSENT");
}

TEST_F(RuntimeLoopTest, AnAssistanceGoesFromTheOfferToItsEnd) {
  ready();
  agent_api->offer("s-1");
  EXPECT_EQ(cycle(), pause_during_assistance);
  auto state = runtime_record();
  ASSERT_TRUE(state.session.has_value());
  EXPECT_EQ(state.session->status, "WAITING_CONSENT");
  EXPECT_TRUE(state.server_connected);
  // The heartbeat time is kept as text, the decimal milliseconds of the clock the test controls,
  // which is why it can be compared exactly.
  EXPECT_EQ(state.last_heartbeat_at, std::to_string(clock->now_ms()));
  EXPECT_EQ(posted_notices(), std::vector<std::string>{"remote:s-1"});
  // The offer alone must not start anything: a start request needs the user's consent first.
  EXPECT_EQ(requests_to(start_session_path), 0u);

  // Consented, but the first start is refused: stored as AUTHORIZED with the start's error.
  agent_api->consent();
  // The override covers the start path alone, so the heartbeat of the same cycle still succeeds.
  // It stays in force until it is set back to nullopt.
  agent_api->override_answer(std::string(start_session_path), test::ScriptedAnswer{.status = 503, .body = "{}"});
  EXPECT_EQ(cycle(), pause_during_assistance);
  state = runtime_record();
  EXPECT_EQ(state.session->status, "AUTHORIZED");
  EXPECT_EQ(state.last_error, "Démarrage de session refusé : 503 Service Unavailable");
  EXPECT_TRUE(state.server_connected) << "the heartbeat's own results are kept";

  agent_api->override_answer(std::string(start_session_path), std::nullopt);
  *capture_policy_state(app).capture_paused.lock() = true;
  // Nothing asks for a retry by hand. The provider still reports the session as AUTHORIZED, so the
  // next cycle tries the start again. Capture was paused just before to show that moving from
  // AUTHORIZED to ACTIVE does not lift a pause when the id is unchanged.
  EXPECT_EQ(cycle(), pause_during_assistance);
  state = runtime_record();
  EXPECT_EQ(state.session->status, "ACTIVE");
  EXPECT_EQ(state.session->started_at, "2026-01-01T10:00:00Z");
  EXPECT_FALSE(state.last_error.has_value());
  EXPECT_TRUE(*capture_policy_state(app).capture_paused.lock()) << "same id: the pause stays";
  *capture_policy_state(app).capture_paused.lock() = false;
  // The gate answers with the id of the session that capture is allowed for, not with a bare yes.
  EXPECT_EQ(authorize_capture(app).value(), "s-1");
  EXPECT_EQ(posted_notices().size(), 1u) << "the consent notice is posted once";

  // The same ACTIVE session keeps capture on.
  mark_capturing();
  cycle();
  EXPECT_TRUE(capturing());

  agent_api->end();
  // An ended session stays in the record with its final status, while the pace returns to idle,
  // capture is torn down and the gate closes.
  EXPECT_EQ(cycle(), pause_when_idle);
  EXPECT_EQ(runtime_record().session->status, "ENDED");
  EXPECT_FALSE(capturing());
  EXPECT_FALSE(authorize_capture(app).has_value());
  EXPECT_TRUE(agent_api->refusals().empty());
}

TEST_F(RuntimeLoopTest, FailuresLandInLastErrorAndKeepTheSession) {
  ready();
  agent_api->offer("s-1");
  // This first cycle stores a session, so that the failures below have something to keep.
  cycle();
  // A 299 is still a success status, so it passes the status check and fails on its body, since
  // "{}" lacks the required members. The body of spaces is one byte over 1 MiB. The texts ending
  // in a colon are prefixes, followed by a detail that the test does not pin down.
  const struct {
    test::ScriptedAnswer answer;
    std::string error;
  } cases[] = {
      {{.status = 503, .body = "{}"}, "Heartbeat Velmo refusé : 503 Service Unavailable"},
      {{.status = 299, .body = "{}"}, "Réponse heartbeat Velmo invalide : "},
      {{.status = 200, .body = R"({"ok":true,"transportEnabled":true} {})"}, "Réponse heartbeat Velmo invalide : "},
      {{.status = 200, .body = R"({"ok":true,"ok":true,"transportEnabled":true})"},
       "Réponse heartbeat Velmo invalide : "},
      {{.status = 200, .body = std::string(1024 * 1024 + 1, ' ')}, "Réponse heartbeat Velmo invalide : "},
      {{.status = 599, .body = "{}"}, "Heartbeat Velmo refusé : 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    agent_api->override_answer(std::string(heartbeat_path), c.answer);
    // Marked again for each case, because the failed cycle before it has already switched capture
    // off. The session outlives a failure, but capture does not.
    mark_capturing();
    cycle();
    const auto state = runtime_record();
    ASSERT_TRUE(state.last_error.has_value());
    EXPECT_TRUE(state.last_error->starts_with(c.error)) << *state.last_error;
    EXPECT_FALSE(state.server_connected);
    EXPECT_TRUE(state.session.has_value()) << "a failed cycle keeps the session";
    EXPECT_FALSE(capturing());
  }
  agent_api->override_answer(std::string(heartbeat_path), std::nullopt);
  cycle();
  EXPECT_FALSE(runtime_record().last_error.has_value()) << "an answered cycle clears the error";
  EXPECT_TRUE(runtime_record().server_connected);
}

TEST_F(RuntimeLoopTest, AServerThatCannotBeReachedIsSaidAndNothingConnects) {
  ready();
  provider->stop();
  cycle();
  const auto state = runtime_record();
  ASSERT_TRUE(state.last_error.has_value());
  // A server that gives no answer has a text of its own, distinct from the refusal text used when
  // a status came back. Just the prefix is compared, as the rest is the transport's own wording.
  EXPECT_TRUE(state.last_error->starts_with("Impossible de joindre Velmo : ")) << *state.last_error;
  EXPECT_FALSE(state.server_connected);
}

TEST_F(RuntimeLoopTest, TheProviderRefusesAReplayedNonceAndAStaleTimestamp) {
  ready();
  // The request is signed once and sent twice as it is, so the second sending carries the same
  // nonce. The first is accepted with 200 and the second refused with 401.
  auto signed_request = prepare_signed_agent_request(app, record, heartbeat_path, [&] {
    return std::expected<std::string, std::string>(write_heartbeat_request(record.device_id, std::nullopt));
  });
  ASSERT_TRUE(signed_request.has_value()) << signed_request.error();
  EXPECT_EQ(signed_request->client.send(signed_request->request)->status, 200);
  EXPECT_EQ(signed_request->client.send(signed_request->request)->status, 401);
  EXPECT_EQ(agent_api->refusals(), std::vector<std::string>{"nonce"});

  // Turning the clock back two minutes makes the next signed request too old for the provider.
  // That the refusal recorded is "timestamp" and not "nonce" shows that a new nonce was used.
  clock->advance(-120s);
  cycle();
  EXPECT_EQ(runtime_record().last_error, "Heartbeat Velmo refusé : 401 Unauthorized");
  EXPECT_EQ(agent_api->refusals().back(), "timestamp");
}

TEST_F(RuntimeLoopTest, AnAnswerWithOkFalseStoresTheSessionButNeitherConnectsNorStarts) {
  ready();
  agent_api->offer("s-1");
  agent_api->consent();
  // The session is consented, so the refusal to start it can come from the false ok alone. The
  // record still shows what the server said about the session, but nothing is done on the strength
  // of it.
  agent_api->set_ok(false);
  mark_capturing();
  cycle();
  const auto state = runtime_record();
  EXPECT_FALSE(state.server_connected);
  EXPECT_FALSE(state.transport_enabled);
  ASSERT_TRUE(state.session.has_value());
  EXPECT_EQ(state.session->status, "AUTHORIZED");
  EXPECT_EQ(requests_to(start_session_path), 0u);
  EXPECT_TRUE(posted_notices().empty());
  EXPECT_FALSE(capturing());
}

TEST_F(RuntimeLoopTest, ALocallyStoppedSessionIsReportedAndNeverStarted) {
  ready();
  *capture_policy_state(app).stopped_session_id.lock() = "s-1";
  agent_api->offer("s-1");
  agent_api->consent();
  // The stop marker was set before this cycle and matches the offered id, so the consented session
  // is stored but not started, and the heartbeat tells the server of the local stop.
  cycle();
  EXPECT_EQ(runtime_record().session->status, "AUTHORIZED");
  EXPECT_EQ(requests_to(start_session_path), 0u);
  EXPECT_EQ(agent_api->reported_stops(), std::vector<std::string>{"s-1"});
  // The last request in the log is the heartbeat, as no start followed it. Its body carries the
  // stop beside the device id.
  const auto heartbeat = provider->requests().back();
  EXPECT_EQ(heartbeat.body, R"({"deviceId":")" + record.device_id + R"(","stoppedSessionId":"s-1"})");
}

TEST_F(RuntimeLoopTest, AHiddenWindowStoresNoSessionButStillPostsTheNotice) {
  ready();
  agent_api->offer("s-1");
  cycle();
  hide_main_window();
  // Taken before the cycle, since earlier steps may already have cleared notices; the check below
  // looks for exactly one more.
  const int clears = cleared_consent_notices();
  // The server still offers the session, but with the window hidden it is not kept, and the pace
  // follows what is stored, so it is the idle one.
  EXPECT_EQ(cycle(), pause_when_idle);
  const auto state = runtime_record();
  EXPECT_FALSE(state.session.has_value());
  EXPECT_TRUE(state.server_connected);
  EXPECT_EQ(posted_notices().size(), 2u) << "the cooldown is the notice centre's business";
  EXPECT_EQ(cleared_consent_notices(), clears + 1);
}

TEST_F(RuntimeLoopTest, AConsentKeyOver160BytesPostsNoNotice) {
  ready();
  // The notice key is "remote:" plus the session id. Seven bytes and 154 make 161, one too many,
  // while the 153 of the second offer give exactly 160 and pass.
  agent_api->offer(std::string(154, 'x'));
  cycle();
  EXPECT_TRUE(posted_notices().empty());
  // Just the notice is dropped: the session is stored as usual and can still be answered from the
  // window.
  EXPECT_EQ(runtime_record().session->status, "WAITING_CONSENT");
  agent_api->offer(std::string(153, 'x'));
  cycle();
  EXPECT_EQ(posted_notices().size(), 1u);
}

TEST_F(RuntimeLoopTest, WithoutTheAccountLinkAHeartbeatNeedsHealthSharing) {
  // Enrolled but not signed in, which is why ready() is not used here.
  record = enroll();
  show_main_window();
  agent_api->offer("s-1");
  cycle();
  EXPECT_EQ(requests_to(heartbeat_path), 1u) << "health sharing is on by default";
  EXPECT_FALSE(runtime_record().session.has_value()) << "not linked: no session stored";
  // The notice does not depend on the account link, so it is posted even though the session is not
  // stored.
  EXPECT_EQ(posted_notices().size(), 1u);
  health::health_state(app).preferences.lock()->health_sharing_enabled = false;
  cycle();
  // With neither an account link nor health sharing there is no reason left to send, and the total
  // stays at the one heartbeat from before.
  EXPECT_EQ(requests_to(heartbeat_path), 1u);
}

// An account whose current view no longer lists the enrolled device says so in the
// snapshot; a view that cannot tell (signed out, not connected, too old) says nothing.
TEST_F(RuntimeLoopTest, AnAccountThatNoLongerListsTheDeviceIsToldWhetherAHeartbeatWentOrNot) {
  ready();
  const std::string revoked(device_no_longer_allowed_text);
  // The profile's refresh time is in seconds while the clock gives milliseconds, hence the
  // division.
  const auto now = clock->now_ms() / 1000;
  // An empty list is a clear statement that the device is gone, so it yields the error. A devices
  // member that is an object cannot be read as a list and says nothing. In both kinds of case the
  // session is dropped; the difference is whether the user is given a reason.
  const struct {
    const char* view;
    std::function<void(auth::AuthRecord&)> change;
    std::optional<std::string> error;
  } cases[] = {
      {"the profile lists another device",
       [](auth::AuthRecord& r) {
         r.profile = Json{{"devices", Json::array({Json{{"id", "autre"}}})}};
       },
       revoked},
      {"the profile lists no device",
       [](auth::AuthRecord& r) {
         r.profile = Json{{"devices", Json::array()}};
       },
       revoked},
      {"signed out", [](auth::AuthRecord& r) { r = auth::AuthRecord{}; }, std::nullopt},
      {"not connected",
       [](auth::AuthRecord& r) {
         r.connected = false;
         r.profile = Json{{"devices", Json::array()}};
       },
       std::nullopt},
      {"a profile 61 s old",
       [now](auth::AuthRecord& r) {
         r.profile = Json{{"devices", Json::array()}};
         r.profile_refreshed_at = now - 61;
       },
       std::nullopt},
      {"a devices member that is no list",
       [](auth::AuthRecord& r) {
         r.profile = Json{{"devices", Json::object()}};
       },
       std::nullopt},
  };
  // With sharing on, a heartbeat can still go out without the link; with it off, none does. The
  // outcome must be the same either way, including serverConnected being false although a
  // heartbeat was answered.
  for (const bool sharing : {true, false}) {
    health::health_state(app).preferences.lock()->health_sharing_enabled = sharing;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.view) + (sharing ? ", health sharing on" : ", health sharing off"));
      // Puts back a good account before each case. The cycle and checks that follow prove that the
      // previous case's error is gone, so what is seen after the change comes from that change.
      sign_in_listing(record.device_id);
      cycle();
      ASSERT_TRUE(runtime_record().server_connected);
      EXPECT_FALSE(runtime_record().last_error.has_value());
      // The temporary guard lives until the end of the statement, so the change is made under the
      // lock, which is free again when the cycle reads the account.
      c.change(*auth::auth_state(app).lock());
      cycle();
      const auto state = runtime_record();
      EXPECT_EQ(state.last_error, c.error);
      EXPECT_FALSE(state.server_connected);
      EXPECT_FALSE(state.session.has_value());
    }
  }
  // A heartbeat that failed keeps its own text.
  health::health_state(app).preferences.lock()->health_sharing_enabled = true;
  auth::auth_state(app).lock()->profile = Json{{"devices", Json::array()}};
  // The profile lists no device, so the revoked text would apply as well. The heartbeat's own
  // failure takes precedence over it.
  agent_api->override_answer(std::string(heartbeat_path), test::ScriptedAnswer{.status = 503, .body = "{}"});
  cycle();
  EXPECT_EQ(runtime_record().last_error, "Heartbeat Velmo refusé : 503 Service Unavailable");
}

// The server takes the device off the account while an assistance is offered: the
// account's next profile load makes the agent drop the session and tell the user why, in
// the snapshot the page reads; a new association brings it back.
TEST_F(RuntimeLoopTest, ADeviceTheServerTakesOffTheAccountIsToldToTheUser) {
  record = enroll();
  show_main_window();
  // The account service is attached to the same provider that answers the agent, so a revocation
  // here goes through a real profile load instead of an edit of the local record.
  test::AccountService account(*provider, provider->origin());
  const std::string token(43, 'T');
  account.add_session(token);
  account.add_device(record.device_id);
  {
    auto state = auth::auth_state(app).lock();
    // The expiry is in seconds, an hour ahead of the test clock, so the profile loads below run
    // with a current session.
    state->session = auth::Credential{token, provider->origin(), clock->now_ms() / 1000 + 3600, std::nullopt};
    state->signed_in = true;
  }
  // An ASSERT inside a lambda leaves the lambda alone, not the test, and needs a void return type,
  // which is why the loaded value is not handed back.
  const auto load_profile = [&] {
    const auto loaded = test_support::run_task(*runtime, auth::refresh_session(app));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  };
  const auto snapshot = [&] { return engine::runtime_snapshot_json(*engine::remote_runtime_snapshot(app)); };
  load_profile();
  agent_api->offer("s-1");
  cycle();
  ASSERT_TRUE(runtime_record().session.has_value()) << "the listed device takes the offer in";
  EXPECT_EQ(snapshot()["lastError"], nullptr);

  // Revoking changes the server's side; the agent learns of it from the profile load that follows,
  // not from the heartbeat.
  account.revoke_device(record.device_id);
  load_profile();
  // Consent is given before the cycle so that a start would follow if the session were still taken
  // in. Without it, the count of zero starts below would hold for the wrong reason.
  agent_api->consent();
  cycle();
  EXPECT_EQ(snapshot()["lastError"], "Velmo ID ne permet plus l’accès à cet appareil.");
  EXPECT_EQ(snapshot()["session"], nullptr);
  EXPECT_EQ(snapshot()["serverConnected"], false);
  EXPECT_EQ(requests_to(start_session_path), 0u) << "a consented session is not started for a revoked device";

  account.add_device(record.device_id);
  load_profile();
  cycle();
  EXPECT_EQ(snapshot()["lastError"], nullptr);
  ASSERT_TRUE(runtime_record().session.has_value());
  // One cycle is enough to reach ACTIVE: its heartbeat brings the consented session back and the
  // start follows at once.
  EXPECT_EQ(runtime_record().session->status, "ACTIVE");
  // The streamed message is evaluated just when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(account.problems().empty()) << account.problems().front();
}

TEST_F(RuntimeLoopTest, AStartTheServerDoesNotConfirmKeepsTheGateClosed) {
  ready();
  agent_api->offer("s-1");
  agent_api->consent();
  // A well-formed answer must name the same session, byte for byte, and say ACTIVE: "s-2", "S-1"
  // and AUTHORIZED all fail that test. The next two cases fail in the reader, by a missing member
  // and by trailing bytes, and the last by its status.
  const struct {
    test::ScriptedAnswer answer;
    std::string error;
  } cases[] = {
      {{.status = 200, .body = R"({"sessionId":"s-2","status":"ACTIVE","startedAt":"t","transportEnabled":true})"},
       "Velmo n'a pas confirmé la session active."},
      {{.status = 200, .body = R"({"sessionId":"s-1","status":"AUTHORIZED","startedAt":"t","transportEnabled":true})"},
       "Velmo n'a pas confirmé la session active."},
      {{.status = 200, .body = R"({"sessionId":"S-1","status":"ACTIVE","startedAt":"t","transportEnabled":true})"},
       "Velmo n'a pas confirmé la session active."},
      {{.status = 200, .body = R"({"sessionId":"s-1","status":"ACTIVE","startedAt":"t"})"},
       "Réponse de démarrage Velmo invalide : "},
      {{.status = 200, .body = R"({"sessionId":"s-1","status":"ACTIVE","startedAt":"t","transportEnabled":true} x)"},
       "Réponse de démarrage Velmo invalide : "},
      {{.status = 403, .body = "{}"}, "Démarrage de session refusé : 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    agent_api->override_answer(std::string(start_session_path), c.answer);
    // The previous start was not confirmed, so the provider's heartbeat reports AUTHORIZED again
    // and this cycle makes a new attempt. One session thus serves the whole table.
    cycle();
    const auto state = runtime_record();
    ASSERT_TRUE(state.session.has_value());
    EXPECT_EQ(state.session->status, "AUTHORIZED") << "an unconfirmed start changes nothing";
    EXPECT_FALSE(state.session->started_at.has_value());
    ASSERT_TRUE(state.last_error.has_value());
    EXPECT_TRUE(state.last_error->starts_with(c.error)) << *state.last_error;
    EXPECT_TRUE(state.server_connected) << "the heartbeat's own results are kept";
    EXPECT_FALSE(authorize_capture(app).has_value()) << "the capture gate stays closed";
  }
  agent_api->override_answer(std::string(start_session_path), std::nullopt);
  cycle();
  // The failed attempts leave nothing behind that blocks a later one: the first confirmed start
  // opens the gate.
  EXPECT_EQ(runtime_record().session->status, "ACTIVE");
  EXPECT_EQ(authorize_capture(app).value(), "s-1");
}

TEST_F(RuntimeLoopTest, AStartWithoutAnAnswerInTimeSaysVelmoCouldNotBeReached) {
  ready();
  agent_api->offer("s-1");
  agent_api->consent();
  // The provider holds its answer back, so this test takes as long as the client is willing to
  // wait. The heartbeat was answered earlier in the same cycle, which is why serverConnected stays
  // true.
  agent_api->override_answer(std::string(start_session_path), test::ScriptedAnswer{.stall = true});
  cycle();  // the client gives up after its 6 seconds
  const auto state = runtime_record();
  ASSERT_TRUE(state.last_error.has_value());
  EXPECT_TRUE(state.last_error->starts_with("Impossible de démarrer la session Velmo : ")) << *state.last_error;
  EXPECT_EQ(state.session->status, "AUTHORIZED");
  EXPECT_TRUE(state.server_connected);
  EXPECT_FALSE(authorize_capture(app).has_value());
}

TEST_F(RuntimeLoopTest, ThePauseIsLiftedWhenTheSessionChangesOnly) {
  ready();
  pause();
  // The comparison is between the session held before the cycle and the one held after it. Having
  // none on both sides counts as equal.
  cycle();
  EXPECT_TRUE(paused()) << "no session before and after: no change";

  agent_api->offer("s-1");
  cycle();
  EXPECT_FALSE(paused()) << "a session appears";

  pause();
  cycle();
  EXPECT_TRUE(paused()) << "the same session";

  // The id changes from s-1 to s-2 with no empty cycle between them, so the pause must be tied to
  // the id and not merely to whether a session is held.
  agent_api->offer("s-2");
  cycle();
  EXPECT_FALSE(paused()) << "another session";

  pause();
  hide_main_window();
  cycle();
  EXPECT_FALSE(paused()) << "the session disappears (the window is hidden)";

  // The window has to be visible again, or s-3 would not be stored and its failed cycle would have
  // no session to keep.
  ASSERT_TRUE(host->show("main").has_value());
  main_thread->drain();
  agent_api->offer("s-3");
  // This cycle comes before the pause on purpose: the arrival of s-3 would lift a pause set
  // earlier.
  cycle();
  pause();
  agent_api->override_answer(std::string(heartbeat_path), test::ScriptedAnswer{.status = 503, .body = "{}"});
  cycle();
  EXPECT_TRUE(paused()) << "a failed cycle keeps the session, and the pause with it";
}

TEST_F(RuntimeLoopTest, TheWindowsAttentionIsClearedWhenTheSessionGoes) {
  ready();
  cycle();
  EXPECT_EQ(cleared_window_attentions(), 0) << "no session before";
  agent_api->offer("s-1");
  cycle();
  // The first cycle takes the session in and the second finds it still held; neither is a
  // departure.
  cycle();
  EXPECT_EQ(cleared_window_attentions(), 0) << "a session is held";
  hide_main_window();
  cycle();
  // The clearing happens on the change from held to not held, once. The next cycle starts with
  // nothing held, so the count stays at 1.
  EXPECT_EQ(cleared_window_attentions(), 1) << "the session is no longer stored";
  cycle();
  EXPECT_EQ(cleared_window_attentions(), 1) << "nothing held before this cycle";
}

TEST_F(RuntimeLoopTest, TheGuideFrameIsHandedToTheOverlayOncePerSequence) {
  ready();
  agent_api->offer("s-1");
  agent_api->consent();
  guidance_granted("grant-1");
  agent_api->set_session_member("guidanceFrame", guide_frame(4, "grant-1"));
  // The first frame of the process: nothing was shown before it.
  cycle_playing_main();
  // The same cycle starts the consented session and shows its frame, so one step is enough to get
  // the first event.
  ASSERT_EQ(runtime_record().session->status, "ACTIVE");
  auto events = overlay_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sequence"], 4);
  ASSERT_NE(host->window(guidance::guidance_overlay_label), nullptr);
  EXPECT_TRUE(host->window(guidance::guidance_overlay_label)->visible);
  {
    const auto last = *guidance::guidance_state(app).last_shown.lock();
    ASSERT_TRUE(last.has_value());
    // The key of the last frame shown is the session, the grant and the sequence together. Later
    // frames are measured against it.
    EXPECT_EQ(*last, (guidance::GuideFrameKey{"s-1", "grant-1", 4}));
  }

  // The same frame again, even after the overlay was cleared, is not brought back; an
  // older one of the same grant neither.
  guidance::clear_guidance(app);
  main_thread->drain();
  // The baseline is taken after the clearing, which may send events of its own, so the counts
  // below cover the frames handed over later.
  const std::size_t after_clear = overlay_events().size();
  cycle_playing_main();
  agent_api->set_session_member("guidanceFrame", guide_frame(3, "grant-1"));
  cycle_playing_main();
  // Neither sequence 4 again nor the older 3 adds an event. Clearing the overlay takes the frame
  // away but does not forget the key last shown, otherwise the next heartbeat would bring back
  // what had just been removed.
  EXPECT_EQ(overlay_events().size(), after_clear);
  EXPECT_FALSE(host->window(guidance::guidance_overlay_label)->visible);

  // A greater sequence is shown; another grant is shown whatever its sequence.
  agent_api->set_session_member("guidanceFrame", guide_frame(5, "grant-1"));
  cycle_playing_main();
  events = overlay_events();
  ASSERT_EQ(events.size(), after_clear + 1);
  EXPECT_EQ(events.back()["sequence"], 5);
  // The session's grant is changed along with the frame's, since a frame whose grant is not the
  // session's is not shown. Sequence 1 then passes although 5 was shown before, because sequences
  // are compared within one grant.
  guidance_granted("grant-2");
  agent_api->set_session_member("guidanceFrame", guide_frame(1, "grant-2"));
  cycle_playing_main();
  events = overlay_events();
  ASSERT_EQ(events.size(), after_clear + 2);
  EXPECT_EQ(events.back()["grantId"], "grant-2");
  EXPECT_TRUE(host->window(guidance::guidance_overlay_label)->visible);

  // A session without a frame takes the overlay away.
  agent_api->set_session_member("guidanceFrame", nullptr);
  // Taking the frame away is an event too: the stored frame is emptied, the page is sent null and
  // the window is hidden.
  cycle_playing_main();
  EXPECT_FALSE(guidance::guidance_state(app).frame.lock()->has_value());
  EXPECT_TRUE(overlay_events().back().is_null());
  EXPECT_FALSE(host->window(guidance::guidance_overlay_label)->visible);
}

TEST_F(RuntimeLoopTest, AFrameTheSessionDidNotGrantIsNotShown) {
  ready();
  agent_api->offer("s-1");
  agent_api->consent();
  // The frame names grant-1, but guidance_granted() is not called, so the ACTIVE session has no
  // grant to match it.
  agent_api->set_session_member("guidanceFrame", guide_frame(1, "grant-1"));
  cycle_playing_main();
  EXPECT_TRUE(overlay_events().empty()) << "no grant in the session";
  // A refused frame is not recorded as shown either, so it cannot stand in the way of later ones.
  EXPECT_FALSE(guidance::guidance_state(app).last_shown.lock()->has_value());
}

TEST_F(RuntimeLoopTest, TheDriverBeatsWithoutADelayBeforeTheFirstCycle) {
  ready();
  start_agent_runtime_task(app);
  // The driver runs on its own here, not stepped by the test, so the wait is bounded by the steady
  // clock and not by the clock the test controls. If no heartbeat comes within ten seconds the
  // loop ends and the check below fails instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (agent_api->verified_heartbeats() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(agent_api->verified_heartbeats(), 1);
}

}  // namespace
}  // namespace velmo::agent_test
