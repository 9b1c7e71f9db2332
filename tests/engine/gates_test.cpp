// The capture gate: the pure test's table, the order of authorize_capture's refusals, the
// account check's freshness and the capability check.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "auth/agent_link.h"
#include "auth/auth_state.h"
#include "engine/capture_gates.h"
#include "engine/capture_policy.h"

namespace velmo::agent_test {
namespace {

using namespace engine;

// Checks what must hold before the screen may be captured, from the pure rule outwards.
// capture_allowed is fed hand-made records and this fixed time, while authorize_capture runs on a
// fixture App whose window, enrolment, account and runtime record are put right one after the
// other. Two further tests take the account check and the capability check alone. State is changed
// through the same locks the gates read, so a changed record is seen at the next call.
constexpr std::uint64_t now = 1'700'000'100'000;

// A record that meets every condition, with a heartbeat one second old. The cases below spoil one
// thing at a time, so a refusal has a single cause.
RuntimeRecord open_record() {
  RuntimeRecord record;
  record.server_connected = true;
  record.last_heartbeat_at = std::to_string(now - 1000);
  record.session = plain_session("s-1", "ACTIVE");
  record.session->consented_at = "c";
  record.session->started_at = "t";
  return record;
}

TEST(CaptureAllowedTest, EveryConditionCloses) {
  EXPECT_TRUE(capture_allowed(open_record(), now, "agent", std::nullopt, false));
  // The heartbeat window includes its end: an age of 20,000 ms passes and 20,001 does not, while a
  // stamp even 1 ms ahead of the clock is refused. The stamp is text and is read strictly, with a
  // leading plus as the one accepted extra. The transport flag plays no part.
  const struct {
    const char* name;
    void (*change)(RuntimeRecord&);
    bool allowed;
  } cases[] = {
      {"heartbeat 20,000 ms old", [](RuntimeRecord& r) { r.last_heartbeat_at = std::to_string(now - 20'000); }, true},
      {"heartbeat 20,001 ms old", [](RuntimeRecord& r) { r.last_heartbeat_at = std::to_string(now - 20'001); }, false},
      {"heartbeat 1 ms ahead", [](RuntimeRecord& r) { r.last_heartbeat_at = std::to_string(now + 1); }, false},
      {"leading plus", [](RuntimeRecord& r) { r.last_heartbeat_at = "+" + std::to_string(now); }, true},
      {"leading space", [](RuntimeRecord& r) { r.last_heartbeat_at = " " + std::to_string(now); }, false},
      {"trailing line feed", [](RuntimeRecord& r) { r.last_heartbeat_at = std::to_string(now) + "\n"; }, false},
      {"minus", [](RuntimeRecord& r) { r.last_heartbeat_at = "-1"; }, false},
      {"no heartbeat", [](RuntimeRecord& r) { r.last_heartbeat_at.reset(); }, false},
      {"not connected", [](RuntimeRecord& r) { r.server_connected = false; }, false},
      {"transport off", [](RuntimeRecord& r) { r.transport_enabled = false; }, true},
      {"no start time", [](RuntimeRecord& r) { r.session->started_at.reset(); }, false},
      {"no consent", [](RuntimeRecord& r) { r.session->consented_at.reset(); }, false},
      {"AUTHORIZED", [](RuntimeRecord& r) { r.session->status = "AUTHORIZED"; }, false},
      {"no session", [](RuntimeRecord& r) { r.session.reset(); }, false},
  };
  for (const auto& c : cases) {
    // A new record per case keeps one change from leaking into the next.
    RuntimeRecord record = open_record();
    c.change(record);
    EXPECT_EQ(capture_allowed(record, now, "agent", std::nullopt, false), c.allowed) << c.name;
  }
  EXPECT_FALSE(capture_allowed(open_record(), now, "client", std::nullopt, false));
  EXPECT_FALSE(capture_allowed(open_record(), now, "agent", std::nullopt, true));
  // The fourth argument is the id of a stopped session. It closes the gate only for that exact id,
  // as the "S-1" line shows.
  EXPECT_FALSE(capture_allowed(open_record(), now, "agent", "s-1", false));
  EXPECT_TRUE(capture_allowed(open_record(), now, "agent", "S-1", false)) << "letter case counts";
}

class GatesTest : public AgentFixture {};

TEST_F(GatesTest, AuthorizeCaptureAnswersItsRefusalsInOrder) {
  const std::string refused =
      "La capture exige l’Agent, une liaison récente et une session ACTIVE autorisée, non arrêtée et non masquée.";
  // Each step below removes the cause of the current refusal and so uncovers the next one;
  // reordering the steps would hide some of the texts.
  EXPECT_EQ(authorize_capture(app).error(), "La fenêtre Mon Velmo doit être visible pendant l’assistance.")
      << "hidden window answered before anything else";
  show_main_window();
  EXPECT_EQ(authorize_capture(app).error(), "Cet ordinateur n’est pas associé à Velmo.");
  const auto record = enroll();
  EXPECT_EQ(authorize_capture(app).error(),
            "La connexion Velmo ID et l’autorisation de cet ordinateur doivent être vérifiées.");
  // The account has to list the very id that enrolment returned.
  sign_in_listing(record.device_id);
  EXPECT_EQ(authorize_capture(app).error(), refused);
  {
    RuntimeRecord open = open_record();
    // The record's own stamp belongs to this file's constant, whereas the gate goes by the App's
    // clock.
    open.last_heartbeat_at = std::to_string(clock->now_ms());
    *remote_runtime_state(app).lock() = open;
  }
  EXPECT_EQ(authorize_capture(app).value(), "s-1");
  // A minimised window is out of sight: nothing is captured until it is back.
  host->play_minimize("main");
  EXPECT_EQ(authorize_capture(app).error(), "La fenêtre Mon Velmo doit être visible pendant l’assistance.");
  ASSERT_TRUE(host->unminimize("main").has_value());
  main_thread->drain();
  EXPECT_EQ(authorize_capture(app).value(), "s-1");
  *capture_policy_state(app).capture_paused.lock() = true;
  EXPECT_EQ(authorize_capture(app).error(), refused);
  *capture_policy_state(app).capture_paused.lock() = false;
  *capture_policy_state(app).stopped_session_id.lock() = "s-1";
  // The pause was lifted before the stop was set, so this refusal comes from the stop alone.
  EXPECT_EQ(authorize_capture(app).error(), refused);
  // Poisoned states stay poisoned, so each new one must be read earlier than those before it for
  // its text to win. This fixes the reading order as runtime record, role, stopped session, pause.
  // Poisoning the runtime record first would mask the other three.
  capture_policy_state(app).capture_paused.poison_for_test();
  EXPECT_EQ(authorize_capture(app).error(), "Confidentialité indisponible.");
  capture_policy_state(app).stopped_session_id.poison_for_test();
  EXPECT_EQ(authorize_capture(app).error(), "Arrêt indisponible.");
  capture_policy_state(app).role.poison_for_test();
  EXPECT_EQ(authorize_capture(app).error(), "Rôle indisponible.");
  remote_runtime_state(app).poison_for_test();
  EXPECT_EQ(authorize_capture(app).error(), "État Velmo indisponible.");
}

TEST_F(GatesTest, TheAccountMustListTheDeviceWithAProfileAtMostSixtySecondsOld) {
  const std::string origin = provider->origin();
  sign_in_listing("dev");
  EXPECT_TRUE(auth::device_listed_in_account(app, "dev", origin));
  // Origins are compared as exact text; a final slash is enough to differ.
  EXPECT_FALSE(auth::device_listed_in_account(app, "dev", origin + "/"));
  const std::uint64_t secs = clock->now_ms() / 1000;
  // The profile's time is in seconds: 60 s old still counts, 61 s does not, nor does one second in
  // the future. `devices` must be an array and an id must be a string, so neither a lone object
  // nor the number 1 can match.
  const struct {
    const char* name;
    void (*change)(auth::AuthRecord&, std::uint64_t);
    bool listed;
  } cases[] = {
      {"60 s old", [](auth::AuthRecord& r, std::uint64_t s) { r.profile_refreshed_at = s - 60; }, true},
      {"61 s old", [](auth::AuthRecord& r, std::uint64_t s) { r.profile_refreshed_at = s - 61; }, false},
      {"in the future", [](auth::AuthRecord& r, std::uint64_t s) { r.profile_refreshed_at = s + 1; }, false},
      {"devices an object",
       [](auth::AuthRecord& r, std::uint64_t) {
         r.profile = Json{{"devices", {{"id", "dev"}}}};
       },
       false},
      {"numeric id",
       [](auth::AuthRecord& r, std::uint64_t) {
         r.profile = Json{{"devices", {{{"id", 1}}}}};
       },
       false},
      {"not connected", [](auth::AuthRecord& r, std::uint64_t) { r.connected = false; }, false},
  };
  for (const auto& c : cases) {
    // Signs in afresh, because the previous case left its damaged record in the shared state.
    sign_in_listing("dev");
    // The lock is a temporary released at the end of this statement, before the check below needs
    // the same state.
    c.change(*auth::auth_state(app).lock(), secs);
    EXPECT_EQ(auth::device_listed_in_account(app, "dev", origin), c.listed) << c.name;
  }
}

TEST_F(GatesTest, CapabilitiesAreGrantedOnlyByAFullyGrantingElement) {
  EXPECT_FALSE(capability_authorized(app, "MOUSE_CONTROL"));
  auto set = [this](Json list) {
    auto session = plain_session();
    session.capabilities = std::vector<Json>(list.begin(), list.end());
    remote_runtime_state(app).lock()->session = session;
  };
  const Json full = {{"key", "MOUSE_CONTROL"}, {"implemented", true}, {"enabled", true}, {"authorized", true}};
  Json off = full;
  off["enabled"] = false;
  Json other = full;
  other["key"] = "ANNOTATIONS";
  Json text_flag = full;
  text_flag["authorized"] = "true";
  set(Json::array({off, other}));
  // Grants are not pieced together: one element has the right key but is disabled, the other is
  // fully granted under another key.
  EXPECT_FALSE(capability_authorized(app, "MOUSE_CONTROL"));
  set(Json::array({off, 3, full}));
  // The number is passed over, and an element that denies the key does not outweigh a later one
  // that grants it.
  EXPECT_TRUE(capability_authorized(app, "MOUSE_CONTROL"));
  set(Json::array({text_flag}));
  // The flag has to be a JSON boolean; the string "true" grants nothing.
  EXPECT_FALSE(capability_authorized(app, "MOUSE_CONTROL"));
}

TEST_F(GatesTest, TheGuidanceClockAnswersTheLargestValueBeforeTheEpoch) {
  EXPECT_EQ(engine::now_ms(app), clock->now_ms());
  clock->set_wall_ms(0);
  // With this value as the current time, an ordinary heartbeat stamp is far more than 20,000 ms
  // old, so the gate stays closed.
  EXPECT_EQ(engine::now_ms(app), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace velmo::agent_test
