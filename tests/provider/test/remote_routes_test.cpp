// The provider's assistance relay as both pages and the customer's agent use it: leases
// only for the started session, signals handed to the other role in sequence, a closed
// link giving the next lease a new connection, the failure knob, and the customer's and
// technician's actions moving the agent's session.
#include "provider/remote_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>

namespace velmo::test {
namespace {

// Installs the agent API and the relay on one provider, the relay acting on the agent's session.
// The helpers speak for either role over a single client, and the session is always "s-1". Tests
// compare what one role sends with what the other polls, and read the session's state from
// agents_.
class RemoteRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = Provider::start();
    ASSERT_TRUE(provider_);
    agents_ = AgentApi::install(*provider_);
    routes_ = RemoteRoutes::install(*provider_, agents_);
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", provider_->port());
    client_->set_ca_cert_path((std::filesystem::path(VELMO_TEST_PKI_DIR) / "ca.pem").c_str());
    client_->enable_server_certificate_verification(true);
    client_->set_bearer_token_auth("jeton");
  }

  // The answer's status and its JSON body (null when it is none).
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    const auto answer = client_->Post(path, to_json_text(body), "application/json");
    // Status 0 stands for no HTTP answer, and can't be mistaken for a status the tests expect.
    if (!answer) return {0, nullptr};
    return {answer->status, parse_json_strict(answer->body).value_or(Json(nullptr))};
  }
  // Asks for the signals after a cursor; the tests pass -1 to get them from the beginning.
  std::pair<int, Json> poll(const std::string& role, const std::string& connection, long long after) {
    std::string target = "/api/desktop/v1/remote/transport?role=" + role + "&sessionId=s-1&connectionId=" + connection +
                         "&after=" + std::to_string(after);
    // Only the agent names its device. The technician's requests go without one, and the tests
    // still expect no problem to be recorded for them.
    if (role == "AGENT") target += "&deviceId=device-1";
    const auto answer = client_->Get(target);
    if (!answer) return {0, nullptr};
    return {answer->status, parse_json_strict(answer->body).value_or(Json(nullptr))};
  }
  Json lease(const std::string& role) {
    Json body{{"action", "lease"}, {"role", role}, {"sessionId", "s-1"}};
    if (role == "AGENT") body["deviceId"] = "device-1";
    auto [status, answer] = post("/api/desktop/v1/remote/transport", body);
    EXPECT_EQ(status, 200) << to_json_text(answer);
    // A refused lease gives null, after the expectation above has already recorded the failure.
    return answer.is_object() && answer.contains("lease") ? answer["lease"] : Json(nullptr);
  }
  // Takes the fields by value and adds the envelope to its own copy, so callers write only what
  // differs: the kind and its payload.
  void signal(const std::string& role, const std::string& connection, Json fields) {
    fields["action"] = "signal";
    fields["role"] = role;
    fields["sessionId"] = "s-1";
    fields["connectionId"] = connection;
    if (role == "AGENT") fields["deviceId"] = "device-1";
    EXPECT_EQ(post("/api/desktop/v1/remote/transport", fields).first, 200) << to_json_text(fields);
  }
  // An absent session reads as an empty status, which no test expects.
  std::string status() const { return agents_->session().value_or(Json::object()).value("status", ""); }

  std::unique_ptr<Provider> provider_;
  std::shared_ptr<AgentApi> agents_;
  std::shared_ptr<RemoteRoutes> routes_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(RemoteRoutesTest, TheCustomersConsentAndEndMoveTheAgentsSession) {
  routes_->offer("s-1");
  EXPECT_EQ(status(), "WAITING_CONSENT");
  const auto session = agents_->session();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)["capabilities"].is_array());
  EXPECT_EQ((*session)["capabilities"][0]["key"], "SCREEN_VIEW");

  EXPECT_EQ(
      post("/api/desktop/v1/remote", {{"sessionId", "autre"}, {"action", "accept"}, {"deviceId", "device-1"}}).first,
      404);
  EXPECT_EQ(status(), "WAITING_CONSENT") << "another session's consent is not this one's";
  EXPECT_EQ(
      post("/api/desktop/v1/remote", {{"sessionId", "s-1"}, {"action", "accept"}, {"deviceId", "device-1"}}).first,
      200);
  EXPECT_EQ(status(), "AUTHORIZED");
  // Stamped with this machine's time, as the server does: the console's elapsed time
  // counts from it (a fixed stamp made it read thousands of hours).
  const std::string consented = agents_->session()->value("consentedAt", "");
  std::tm parts{};
  ASSERT_NE(strptime(consented.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << consented;
  // timegm reads the parts as UTC, matching the Z in the stamp; mktime would shift them by the
  // local time zone.
  const auto since = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(timegm(&parts));
  // The difference is taken as absolute because the stamp holds whole seconds and either side may
  // come out ahead.
  EXPECT_LT(std::chrono::abs(since), std::chrono::minutes(1)) << consented;
  EXPECT_EQ(post("/api/desktop/v1/remote", {{"sessionId", "s-1"}, {"action", "end"}, {"deviceId", "device-1"}}).first,
            200);
  EXPECT_EQ(status(), "ENDED");
  EXPECT_TRUE(routes_->problems().empty()) << testing::PrintToString(routes_->problems());

  // A new offer replaces the ended session. The decline leaves out deviceId on purpose: the
  // session still moves, and the omission is kept in problems().
  routes_->offer("s-1");
  post("/api/desktop/v1/remote", {{"sessionId", "s-1"}, {"action", "decline"}});
  EXPECT_EQ(status(), "DECLINED");
  EXPECT_EQ(routes_->problems(), std::vector<std::string>{"remote: no deviceId"});
}

TEST_F(RemoteRoutesTest, SignalsReachTheOtherRoleInSequenceOnTheirOwnConnection) {
  routes_->offer("s-1");
  EXPECT_EQ(post("/api/desktop/v1/remote/transport",
                 {{"action", "lease"}, {"role", "AGENT"}, {"sessionId", "s-1"}, {"deviceId", "device-1"}})
                .first,
            409)
      << "no lease before the session started";
  // The status is set directly, skipping the consent steps that another test covers. The lease
  // refused a moment ago is granted from here on.
  agents_->set_session_member("status", "ACTIVE");
  // Set before the leases are taken, since each lease carries the server list it hands out.
  routes_->set_ice_servers(Json::array({{{"urls", "turn:127.0.0.1:3478"}, {"username", "u"}, {"credential", "p"}}}));
  const Json agent = lease("AGENT");
  const Json technician = lease("TECHNICIAN");
  ASSERT_TRUE(agent.is_object());
  EXPECT_EQ(agent["connectionId"], technician["connectionId"]) << "both sides on one link";
  EXPECT_EQ(agent["iceServers"][0]["urls"], "turn:127.0.0.1:3478");
  EXPECT_TRUE(agent["expiresAt"].is_string());
  const std::string link = agent["connectionId"].get<std::string>();

  signal("AGENT", link, {{"kind", "OFFER"}, {"sdp", "v=0 offre"}});
  signal("AGENT", link,
         {{"kind", "ICE"}, {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}}}});
  signal("TECHNICIAN", link, {{"kind", "ANSWER"}, {"sdp", "v=0 réponse"}});

  auto [status, seen] = poll("TECHNICIAN", link, -1);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(seen["signals"].size(), 2u) << "the technician does not get its own answer back";
  EXPECT_EQ(seen["signals"][0]["kind"], "OFFER");
  EXPECT_EQ(seen["signals"][0]["sdp"], "v=0 offre");
  EXPECT_FALSE(seen["signals"][0].contains("deviceId")) << "the customer's device stays with the server";
  // The cursor is exclusive: with the offer's own sequence as cursor, only the ICE signal sent
  // after it comes back, one of the two.
  const auto first = seen["signals"][0]["sequence"].get<long long>();
  EXPECT_EQ(poll("TECHNICIAN", link, first).second["signals"].size(), 1u) << "only what follows the cursor";
  auto answered = poll("AGENT", link, -1).second["signals"];
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["kind"], "ANSWER");
  EXPECT_EQ(answered[0]["connectionId"], link);

  // A server signal goes to its one role; END closes the link and the next lease opens a new one.
  ASSERT_TRUE(routes_->inject("PAUSE", "TECHNICIAN"));
  // The agent still sees just the technician's answer, so the injected PAUSE did not reach it.
  EXPECT_EQ(poll("AGENT", link, -1).second["signals"].size(), 1u);
  signal("AGENT", link, {{"kind", "END"}});
  EXPECT_EQ(poll("TECHNICIAN", link, -1).second["signals"].back()["kind"], "END");
  // The agent's END closed the link, so even the same role on the same session now gets another
  // connection id.
  EXPECT_NE(lease("AGENT")["connectionId"], link);
  EXPECT_EQ(poll("TECHNICIAN", "c-99", -1).first, 404);
  // Counted before the filter cases below, which send more ICE signals for the same role.
  EXPECT_EQ(routes_->count("ICE", "AGENT"), 1u);

  // The candidate filter: by default only loopback addresses pass; relay-only passes relayed
  // ones; the end of candidates always passes.
  const std::vector<std::string> candidates{
      "candidate:1 1 udp 9 127.0.0.1 5000 typ host", "candidate:2 1 udp 9 192.0.2.2 5002 typ host",
      "candidate:3 1 udp 9 ::1 5004 typ host",
      "candidate:4 1 udp 5 127.0.0.1 6000 typ relay raddr 127.0.0.1 rport 5000", ""};
  struct Case {
    RemoteRoutes::CandidateFilter filter;
    std::vector<std::size_t> passed;  // indexes into `candidates`
  };
  for (const auto& [filter, passed] : std::vector<Case>{{RemoteRoutes::CandidateFilter::Loopback, {0, 2, 3, 4}},
                                                        {RemoteRoutes::CandidateFilter::Relay, {3, 4}},
                                                        {RemoteRoutes::CandidateFilter::All, {0, 1, 2, 3, 4}}}) {
    // Ending the link makes the next lease open a new one, so a poll from -1 finds only this
    // case's candidates and none from the case before.
    routes_->inject("END", "TECHNICIAN");
    const std::string next = lease("AGENT")["connectionId"].get<std::string>();
    routes_->set_candidate_filter(filter);
    for (const auto& text : candidates) signal("AGENT", next, {{"kind", "ICE"}, {"candidate", {{"candidate", text}}}});
    Json expected = Json::array();
    for (const auto index : passed) expected.push_back(candidates[index]);
    Json seen_candidates = Json::array();
    // Kept in a variable of its own because poll returns a temporary: looping directly over a
    // member of it would leave the loop with a dangling reference before C++23.
    const Json relayed_signals = poll("TECHNICIAN", next, -1).second["signals"];
    for (const auto& relayed : relayed_signals) {
      if (relayed["kind"] == "ICE") seen_candidates.push_back(relayed["candidate"]["candidate"]);
    }
    // Arrays compare in order, so this checks the sequence of the candidates as well as which ones
    // passed.
    EXPECT_EQ(seen_candidates, expected) << static_cast<int>(filter);
  }
  EXPECT_TRUE(routes_->problems().empty()) << testing::PrintToString(routes_->problems());
}

TEST_F(RemoteRoutesTest, TheTechniciansContextNamesTheCustomersSystem) {
  routes_->offer("s-1");
  agents_->set_session_member("status", "ACTIVE");
  const auto answer = client_->Get("/api/desktop/v1/remote/technician");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const Json context = parse_json_strict(answer->body).value_or(Json(nullptr));
  ASSERT_TRUE(context.is_object() && context["session"].is_object()) << answer->body;
  // The kernel's name and release, as the device identity gives them: "Linux 6.1.0-18-amd64".
  const std::string os_version = context["session"].value("osVersion", "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // size check below then requires a release after the name.
  EXPECT_EQ(os_version.rfind("Linux ", 0), 0u) << os_version;
  EXPECT_GT(os_version.size(), std::string("Linux ").size());
}

TEST_F(RemoteRoutesTest, FailedPollsTheTechniciansEndAndUnknownSignalsAreAnsweredAsTheServerWould) {
  routes_->offer("s-1");
  agents_->set_session_member("status", "ACTIVE");
  const std::string link = lease("AGENT")["connectionId"].get<std::string>();
  // The budget of two is spent by the agent's polls alone: the technician's poll between them
  // succeeds and uses none of it, and the agent's third poll goes through.
  routes_->fail_polls("AGENT", 2);
  EXPECT_EQ(poll("AGENT", link, -1).first, 503);
  EXPECT_EQ(poll("TECHNICIAN", link, -1).first, 200) << "the knob holds one role only";
  EXPECT_EQ(poll("AGENT", link, -1).first, 503);
  EXPECT_EQ(poll("AGENT", link, -1).first, 200);
  // The agent polled three times, but the two failed polls are not counted.
  EXPECT_EQ(routes_->polls("AGENT"), 1);

  EXPECT_EQ(post("/api/desktop/v1/remote/transport", {{"action", "signal"},
                                                      {"role", "TECHNICIAN"},
                                                      {"sessionId", "s-1"},
                                                      {"connectionId", link},
                                                      {"kind", "HANDOVER"}})
                .first,
            400)
      << "only the server hands an assistance over";
  // The technician's end does two things: it moves the session to ENDED and leaves an END signal
  // on the agent's link, which can still be polled afterwards.
  EXPECT_EQ(post("/api/desktop/v1/remote/technician", {{"action", "end"}, {"sessionId", "s-1"}}).first, 200);
  EXPECT_EQ(status(), "ENDED");
  const auto told = poll("AGENT", link, -1).second["signals"];
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["kind"], "END") << "the customer's sender hears of the technician's end";
}

}  // namespace
}  // namespace velmo::test
