// The agent protocol's records and the runtime snapshot: exact written bytes, and what the
// strict readers accept and refuse.
#include <string>

#include <gtest/gtest.h>

#include "core/handoffs.h"

#include "engine/agent_fixture.h"
#include "engine/agent_records.h"
#include "engine/capture_policy.h"
#include "engine/runtime_snapshot.h"

namespace velmo::agent_test {
namespace {

using namespace engine;

constexpr std::string_view session_json =
    R"({"id":"s-1","status":"ACTIVE","accessType":"VIEW","expiresAt":"e","technicianName":"Léa"})";

// The session text is spliced in as it stands, with no escaping or checking, so a case can pass a
// malformed or wrongly typed session and still have a sound envelope around it.
std::string heartbeat_with(std::string_view session) {
  return R"({"ok":true,"transportEnabled":true,"session":)" + std::string(session) + "}";
}

TEST(AgentRecordsTest, RequestBodiesHaveTheirMembersInOrder) {
  // A missing stopped session leaves the member out altogether. The snapshot writer further down
  // does the opposite and writes null for an unset value.
  EXPECT_EQ(write_heartbeat_request("device-1", std::nullopt), R"({"deviceId":"device-1"})");
  // The C++ argument is the three characters s"1, while the raw string holds a backslash before
  // the quote: the writer must escape the id.
  EXPECT_EQ(write_heartbeat_request("device-1", "s\"1"), R"({"deviceId":"device-1","stoppedSessionId":"s\"1"})");
  EXPECT_EQ(write_start_session_request("d", "é"), R"({"deviceId":"d","sessionId":"é"})");
}

TEST(AgentRecordsTest, HeartbeatAnswersAreReadStrictlyByTypeAndLenientlyByShape) {
  // Members may come in another order, with blanks around the object, and an absent session reads
  // as no session rather than as an error.
  auto plain = read_heartbeat_response(R"( {"transportEnabled":false,"ok":true} )");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->ok);
  EXPECT_FALSE(plain->session.has_value());

  // Leniency has three sides here: the unknown member "extra" is skipped with its nested content,
  // a null startedAt counts as unset, and the capabilities list keeps elements of differing types,
  // so an object and the number 3 give a size of 2.
  auto full = read_heartbeat_response(heartbeat_with(
      R"({"id":"s-1","status":"AUTHORIZED","accessType":"VIEW","expiresAt":"e","technicianName":"T",
          "consentedAt":"c","startedAt":null,"guidanceConsentedAtMs":7,"extra":{"deep":[1]},
          "capabilities":[{"key":"MOUSE_CONTROL"},3]})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_TRUE(full->session.has_value());
  EXPECT_EQ(full->session->consented_at, "c");
  EXPECT_FALSE(full->session->started_at.has_value());
  EXPECT_EQ(full->session->guidance_consented_at_ms, 7u);
  EXPECT_EQ(full->session->capabilities->size(), 2u);

  // Records are also read by position. The session array must then follow the order in which the
  // writer puts out its thirteen members, which makes the ninth element the technician's name.
  auto as_array =
      read_heartbeat_response(R"([true,false,["s","ACTIVE","VIEW","e",null,null,null,null,"T",null,null,null,null]])");
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(as_array->session->technician_name, "T");

  // The entries without a note fail on a member's value: a negative number for an unsigned time,
  // an object where capabilities needs a list, a guide frame holding just its sessionId, and a
  // numeric id. One bad optional member is enough to refuse the whole answer.
  const std::string unreadable[] = {
      R"({"ok":true,"session":null})",                                                // no transportEnabled
      R"({"ok":"true","transportEnabled":true})",                                     // wrong type
      R"({"ok":true,"ok":true,"transportEnabled":true})",                             // repeated member
      R"({"ok":true,"transportEnabled":true} x)",                                     // trailing bytes
      R"([true,false])",                                                              // short array
      heartbeat_with(R"({"id":"s","status":"A","accessType":"V","expiresAt":"e"})"),  // no technicianName
      heartbeat_with(R"({"id":"s","status":"A","accessType":"V","expiresAt":"e","technicianName":"T",
                         "guidanceConsentedAtMs":-1})"),
      heartbeat_with(R"({"id":"s","status":"A","accessType":"V","expiresAt":"e","technicianName":"T",
                         "capabilities":{}})"),
      heartbeat_with(R"({"id":"s","status":"A","accessType":"V","expiresAt":"e","technicianName":"T",
                         "guidanceFrame":{"sessionId":"s"}})"),
      heartbeat_with(R"({"id":1,"status":"A","accessType":"V","expiresAt":"e","technicianName":"T"})"),
      // An id the local-stop marker could not hold: stopping it would block every start.
      heartbeat_with(R"({"id":")" + std::string(70'000, 's') +
                     R"(","status":"A","accessType":"V","expiresAt":"e","technicianName":"T"})"),
      // Short in bytes, but six times longer once written back as JSON.
      heartbeat_with(R"({"id":")" +
                     [] {
                       std::string escapes;
                       for (int i = 0; i < 11'000; ++i) escapes += "\\u0001";
                       return escapes;
                     }() +
                     R"(","status":"A","accessType":"V","expiresAt":"e","technicianName":"T"})"),
  };
  for (const auto& body : unreadable) EXPECT_FALSE(read_heartbeat_response(body).has_value()) << body;
}

TEST(AgentRecordsTest, AnExpiredButWellFormedGuideFrameIsRead) {
  // An expiry of 1 ms after the epoch is long past. The reader judges the shape of a frame and
  // leaves its age to others, so an old frame does not cost the agent the whole heartbeat answer.
  const std::string frame =
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"GUIDE","consentRecorded":true,"sequence":3,
          "expiresAtMs":1,"items":[{"id":"i","kind":"ARROW","x":0.5,"y":0.25,"endX":1}]})";
  auto read = read_heartbeat_response(heartbeat_with(
      R"({"id":"s","status":"ACTIVE","accessType":"V","expiresAt":"e","technicianName":"T","guidanceFrame":)" + frame +
      "}"));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->session->guidance_frame.has_value());
  EXPECT_EQ(read->session->guidance_frame->sequence, 3u);
  // Writing the frame back turns the integer endX of 1 into 1.0, because coordinates are held as
  // floating point numbers. The item's unset optional members are left out, not written as null.
  EXPECT_EQ(to_json_text(agent_remote_session_json(*read->session)["guidanceFrame"]),
            R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"GUIDE","consentRecorded":true,"sequence":3,)"
            R"("expiresAtMs":1,"items":[{"id":"i","kind":"ARROW","x":0.5,"y":0.25,"endX":1.0}]})");
}

TEST(AgentRecordsTest, StartAnswersNeedAllFourMembers) {
  auto read =
      read_start_session_response(R"({"status":"ACTIVE","sessionId":"s","startedAt":"t","transportEnabled":true})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->started_at, "t");
  // By position the order is session id, status, start time, transport flag, which is not the
  // order of the members in the object above.
  EXPECT_TRUE(read_start_session_response(R"(["s","ACTIVE","t",false])").has_value());
  EXPECT_FALSE(read_start_session_response(R"({"status":"ACTIVE","sessionId":"s","startedAt":"t"})").has_value());
  EXPECT_FALSE(
      read_start_session_response(R"({"status":"ACTIVE","sessionId":"s","startedAt":1,"transportEnabled":true})")
          .has_value());
}

class SnapshotTest : public AgentFixture {};

TEST_F(SnapshotTest, TheInitialSnapshotIsExact) {
  // Unset values are written as null, so the seven members are present from the first snapshot on.
  EXPECT_EQ(to_json_text(*write_runtime_snapshot(remote_runtime_snapshot(app))),
            R"({"serverConnected":false,"lastHeartbeatAt":null,"transportEnabled":false,"session":null,)"
            R"("lastError":null,"capturePaused":false,"locallyStopped":false})");
}

TEST_F(SnapshotTest, AFullSessionIsWrittenWithAllThirteenMembers) {
  {
    // The guard holds the runtime lock until the inner block ends. It has to be gone before the
    // snapshot is taken below, which reads the same state through that lock.
    auto record = remote_runtime_state(app).lock();
    record->server_connected = true;
    record->last_heartbeat_at = "1700000000000";
    record->transport_enabled = true;
    // The session comes from the strict reader rather than being filled in by hand, so the
    // expected text below checks the whole way from the server's bytes to the page's.
    auto read = read_heartbeat_response(heartbeat_with(
        R"({"id":"s-1","status":"ACTIVE","accessType":"VIEW","expiresAt":"e","consentedAt":"c","startedAt":"t",
            "requestId":"r","interventionId":"i","technicianName":"Léa \"L\"","guidanceGrantId":"g",
            "guidanceConsentedAtMs":12,"capabilities":[{"key":"SCREEN_VIEW","enabled":true}]})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    record->session = read->session;
    record->last_error = "Erreur";
  }
  *capture_policy_state(app).stopped_session_id.lock() = "s-1";
  // The stored stop id equals the session's id, hence locallyStopped is true. The guide frame,
  // absent from the answer, appears as null in its fixed place.
  EXPECT_EQ(to_json_text(*write_runtime_snapshot(remote_runtime_snapshot(app))),
            R"({"serverConnected":true,"lastHeartbeatAt":"1700000000000","transportEnabled":true,"session":)"
            R"({"id":"s-1","status":"ACTIVE","accessType":"VIEW","expiresAt":"e","consentedAt":"c","startedAt":"t",)"
            R"("requestId":"r","interventionId":"i","technicianName":"Léa \"L\"","guidanceGrantId":"g",)"
            R"("guidanceConsentedAtMs":12,"guidanceFrame":null,"capabilities":[{"key":"SCREEN_VIEW","enabled":true}]},)"
            R"("lastError":"Erreur","capturePaused":false,"locallyStopped":true})");

  remote_runtime_state(app).lock()->session = plain_session();
  // With five members set, the other eight are written as null, so the count stays at thirteen.
  EXPECT_EQ(
      to_json_text(agent_remote_session_json(plain_session())),
      R"({"id":"s-1","status":"ACTIVE","accessType":"VIEW","expiresAt":"2026-01-01T11:00:00Z",)"
      R"("consentedAt":null,"startedAt":null,"requestId":null,"interventionId":null,"technicianName":"Technicien",)"
      R"("guidanceGrantId":null,"guidanceConsentedAtMs":null,"guidanceFrame":null,"capabilities":null})");
}

TEST_F(SnapshotTest, LocallyStoppedNeedsTheSameSessionByteForByte) {
  *capture_policy_state(app).stopped_session_id.lock() = "S-1";
  EXPECT_FALSE(remote_runtime_snapshot(app)->locally_stopped) << "no session";
  remote_runtime_state(app).lock()->session = plain_session("s-1");
  EXPECT_FALSE(remote_runtime_snapshot(app)->locally_stopped) << "letter case counts";
}

TEST_F(SnapshotTest, PoisonedLocksHaveTheirTextsAndTheCautiousAnswers) {
  // Without a session there is no assistance. The lower-case status set next does not count
  // either, as statuses are compared by exact letters.
  EXPECT_FALSE(assistance_in_progress(app));
  remote_runtime_state(app).lock()->session = plain_session("s", "active");
  EXPECT_FALSE(assistance_in_progress(app));
  // The order of poisoning matters. The capture state goes first so that its own text can be seen;
  // once the runtime state is poisoned too, the runtime text is the one reported.
  capture_policy_state(app).capture_paused.poison_for_test();
  EXPECT_EQ(remote_runtime_snapshot(app).error(), "État indisponible.");
  remote_runtime_state(app).poison_for_test();
  EXPECT_EQ(remote_runtime_snapshot(app).error(), "État Velmo Remote indisponible.");
  // When the state cannot be read, the answer is that an assistance is in progress, so callers
  // hold back rather than act in the middle of one.
  EXPECT_TRUE(assistance_in_progress(app));
  EXPECT_TRUE(core::handoffs(app).assistance_in_progress(app)) << "the modules above ask the same question";
  // Here caution points the other way: a role that cannot be read is not taken for the agent role.
  capture_policy_state(app).role.poison_for_test();
  EXPECT_FALSE(is_agent_role(app));
}

}  // namespace
}  // namespace velmo::agent_test
