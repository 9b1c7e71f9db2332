// The resource proxy: its route table, the device and transport rules, body limits, the
// error texts, a 401 (current or stale) and an answer for a session that is gone.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/agent_link.h"
#include "auth/resource_proxy.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// A compact JSON object {"t":"xxx…"} of exactly `bytes` bytes.
Json body_of_size(std::size_t bytes) { return Json{{"t", std::string(bytes - 8, 'x')}}; }

// The constructor holds a session and answers GET and POST below the API prefix with success. A
// test that scripts no answer of its own therefore sees an error text only when the proxy itself
// refuses the call, and what was sent can be read back through last().
class ResourceProxyTest : public AccountFixture {
 protected:
  ResourceProxyTest() {
    hold_session();
    provider->route("GET", "/api/desktop/v1/*", echo());
    provider->route("POST", "/api/desktop/v1/*", echo());
  }
  // Despite its name the handler returns a fixed success body, not the request. Tests check the
  // request through the provider's log instead.
  static test::Provider::Handler echo() {
    return [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{\"ok\":true}", "application/json");
    };
  }
  // A body left out (nullopt) and a JSON null are different arguments here, and the body test
  // passes both. The task has finished when this returns, so last() can be read straight away.
  std::expected<Json, std::string> call(std::string_view key, std::optional<Json> body = std::nullopt) {
    return run(desktop_api_request(app, key, std::move(body)));
  }
  // Enrolled as `device`, and the account lists it.
  void enrol_and_list(const std::string& device) {
    // The device and origin are captured by value because the handler stays installed after this
    // function has returned. The origin is the provider's own, so the enrolment belongs to the
    // server that the session uses.
    core::change_handoffs(app, [device, origin = provider->origin()](core::Handoffs& h) {
      h.read_enrollment = [device, origin](const core::App&) {
        return std::expected<std::optional<core::EnrollmentState>, std::string>(
            core::EnrollmentState{device, origin, "pk"});
      };
    });
    // The lock is kept to the end of the function, so connection, profile and refresh time change
    // together.
    auto state = auth_state(app).lock();
    state->connected = true;
    state->profile = valid_profile();
    (*state->profile)["devices"] = Json::array({Json{{"id", device}}});
    // Freshness counts from this moment. The device test moves the clock 61 seconds on to leave it
    // behind.
    state->profile_refreshed_at = now_secs();
  }
  // With no request logged this gives an empty record, so a comparison fails with a readable
  // message instead of reading an empty optional.
  test::LoggedRequest last() const { return provider->last_request().value_or(test::LoggedRequest{}); }
};

TEST_F(ResourceProxyTest, EveryKeyChoosesItsMethodAndPath) {
  // Some keys are refused without an enrolled and listed device, so the loop over the whole table
  // needs this first.
  enrol_and_list("dev-1");
  for (const ApiRoute& route : api_routes()) {
    std::optional<Json> body;
    // One body serves all POST routes: the transport rules need role and sessionId, and the other
    // routes accept them as ordinary members.
    if (route.method == "POST") body = Json{{"role", "TECHNICIAN"}, {"sessionId", "s1"}};
    // This key is sent as a GET, yet its caller passes a body: the proxy takes the four members
    // from it and writes them into the query.
    if (route.key == "remote-signals")
      body = Json{{"role", "TECHNICIAN"}, {"sessionId", "s1"}, {"connectionId", "c1"}, {"after", -1}};
    const auto answer = call(route.key, body);
    ASSERT_TRUE(answer.has_value()) << route.key << ": " << answer.error();
    // The path is compared without its query, so the deviceId that some routes add does not matter
    // here.
    EXPECT_EQ(last().method, route.method) << route.key;
    EXPECT_EQ(last().path, "/api/desktop/v1/" + std::string(route.path)) << route.key;
  }
  // The loop follows whatever the table holds, so a lost route would go unnoticed there. The fixed
  // count makes adding or removing one fail until it is changed here too.
  EXPECT_EQ(api_routes().size(), 18u);
}

// Keys are compared whole: a capital letter or a trailing space is enough to make a known key
// unknown, as nothing is trimmed or folded.
TEST_F(ResourceProxyTest, OnlyTheExactKeyIsKnown) {
  for (const char* key : {"Academy", "academy ", "", "unknown"}) {
    EXPECT_EQ(call(key).error(), "Service Mon Velmo non disponible.") << key;
  }
}

TEST_F(ResourceProxyTest, BodiesFollowTheMethodAndTheirLimits) {
  // Even an empty object counts as a body, so a GET is refused with it.
  EXPECT_EQ(call("academy", Json::object()).error(), "Demande incorrecte.") << "a GET with a body";
  EXPECT_TRUE(call("academy", Json(nullptr)).has_value()) << "null counts as no body";
  EXPECT_EQ(call("support").error(), "Demande incorrecte.");
  // The limit is inclusive: a body of exactly post_body_limit bytes passes and reaches the
  // provider whole, and one more byte is refused below.
  EXPECT_TRUE(call("support", body_of_size(post_body_limit)).has_value());
  EXPECT_EQ(last().body.size(), post_body_limit);
  EXPECT_EQ(last().header("content-type"), "application/json");
  EXPECT_EQ(call("support", body_of_size(post_body_limit + 1)).error(), "Demande trop volumineuse.");

  // The transport key has its own limit and its own text. The role is TECHNICIAN because an AGENT
  // would first need an enrolled device.
  Json transport = body_of_size(transport_body_limit);
  transport["role"] = "TECHNICIAN";
  transport["sessionId"] = "s1";
  // Shorten the filler by what the two members added, keeping the whole at the limit.
  const std::size_t extra = to_json_text(transport).size() - transport_body_limit;
  // In compact JSON the role member adds 20 bytes and the sessionId member 17, commas included, so
  // extra is 37 and the filler loses 37 characters.
  transport["t"] = std::string(transport["t"].get<std::string>().size() - extra, 'x');
  // This checks the test's own arithmetic; without it a wrong filler length could make the two
  // limit checks below prove nothing.
  ASSERT_EQ(to_json_text(transport).size(), transport_body_limit);
  EXPECT_TRUE(call("remote-transport", transport).has_value());
  transport["t"] = transport["t"].get<std::string>() + "x";
  EXPECT_EQ(call("remote-transport", transport).error(), "Message de connexion trop volumineux.");
}

TEST_F(ResourceProxyTest, TheDeviceRuleUsesTheEnrolledDeviceOnly) {
  // The array is also a wrong body, as the same call shows once the device is enrolled. Getting
  // the device text here proves which check runs first.
  EXPECT_EQ(call("remote-consent", Json::array()).error(), "Cet ordinateur n’est pas encore associé à Velmo.")
      << "the device rule runs first";
  // For notifications the device is optional: the call goes out without an enrolment and just
  // leaves the query off.
  EXPECT_TRUE(call("notifications").has_value());
  EXPECT_EQ(last().target, "/api/desktop/v1/notifications") << "not enrolled: no query";

  enrol_and_list("dev-1");
  EXPECT_EQ(call("remote-consent", Json::array()).error(), "Demande incorrecte.");
  // The caller's deviceId is overwritten with the enrolled one, so a caller cannot act for another
  // computer.
  ASSERT_TRUE(call("remote-consent", Json{{"deviceId", "someone-else"}, {"ok", 1}}).has_value());
  EXPECT_EQ(parse_json_strict(last().body).value()["deviceId"], "dev-1");
  ASSERT_TRUE(call("remote").has_value());
  EXPECT_EQ(last().target, "/api/desktop/v1/remote?deviceId=dev-1");
  // This call has a body, yet the device still travels in the query.
  ASSERT_TRUE(call("notifications-read", Json::object()).has_value());
  EXPECT_EQ(last().target, "/api/desktop/v1/notifications?deviceId=dev-1");

  // The enrolment and the device list are unchanged. Only the age of the profile makes the next
  // call fail.
  clock->advance(std::chrono::seconds(61));  // the profile is no longer fresh
  EXPECT_EQ(call("remote").error(), "L’autorisation de cet appareil doit être vérifiée avec Velmo ID.");
}

TEST_F(ResourceProxyTest, TransportRulesCheckEveryParameter) {
  // The member x is unknown to the transport rules. It is missing from the query below, which
  // shows that the address is built from the known members and not copied from the body.
  const Json good = {{"role", "TECHNICIAN"}, {"sessionId", "s1"}, {"connectionId", "c1"}, {"after", -1}, {"x", 1}};
  ASSERT_TRUE(call("remote-signals", good).has_value());
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().target, "/api/desktop/v1/remote/transport?role=TECHNICIAN&sessionId=s1&connectionId=c1&after=-1");
  EXPECT_TRUE(last().body.empty());

  // The value -1 is accepted above, so -2 is the first whole number below the range. 1.5 and "3"
  // have the wrong type, and 10000000000000000000 is beyond the signed 64-bit maximum of
  // 9223372036854775807. A session id of 101 characters is too long, and the role is
  // case-sensitive.
  const struct {
    const char* member;
    Json value;
    const char* text;
  } cases[] = {
      {"after", -2, "Position incorrecte."},
      {"after", 1.5, "Position incorrecte."},
      {"after", "3", "Position incorrecte."},
      {"after", Json(10000000000000000000ull), "Position incorrecte."},
      {"connectionId", nullptr, "Connexion incorrecte."},
      {"sessionId", std::string(101, 's'), "Session incorrecte."},
      {"role", "technician", "Rôle incorrect."},
  };
  for (const auto& c : cases) {
    Json body = good;
    // A null in the table means that the member is removed from the body, so that case tests a
    // missing connectionId and not a null one.
    if (c.value.is_null()) {
      body.erase(c.member);
    } else {
      body[c.member] = c.value;
    }
    EXPECT_EQ(call("remote-signals", body).error(), c.text) << c.member << " " << c.value.dump();
  }
  // A technician is not tied to this computer's enrolment: the call passes without one, and a
  // deviceId from the caller is dropped before sending.
  ASSERT_TRUE(
      call("remote-transport", Json{{"role", "TECHNICIAN"}, {"sessionId", "s1"}, {"deviceId", "d"}}).has_value());
  EXPECT_FALSE(parse_json_strict(last().body).value().contains("deviceId"));
  // The same parameters with the role AGENT do need an enrolment, which this test never sets up.
  EXPECT_EQ(call("remote-signals", Json{{"role", "AGENT"}, {"sessionId", "s1"}, {"connectionId", "c1"}, {"after", 0}})
                .error(),
            "Cet ordinateur n’est pas encore associé à Velmo.");
}

TEST_F(ResourceProxyTest, TheAgentsTransportCarriesTheEnrolledDeviceOnly) {
  enrol_and_list("dev-1");
  // The caller names another device. The query must carry dev-1 from the enrolment instead, placed
  // after the four transport parameters.
  ASSERT_TRUE(
      call("remote-signals",
           Json{{"role", "AGENT"}, {"sessionId", "s1"}, {"connectionId", "c1"}, {"after", 4}, {"deviceId", "other"}})
          .has_value());
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().target,
            "/api/desktop/v1/remote/transport?role=AGENT&sessionId=s1&connectionId=c1&after=4&deviceId=dev-1");
  EXPECT_TRUE(last().body.empty());

  ASSERT_TRUE(
      call("remote-transport", Json{{"role", "AGENT"}, {"sessionId", "s1"}, {"deviceId", "other"}}).has_value());
  EXPECT_EQ(last().method, "POST");
  // The whole body is compared, so a leftover or additional member would fail as well as a wrong
  // deviceId.
  EXPECT_EQ(parse_json_strict(last().body).value(),
            (Json{{"role", "AGENT"}, {"sessionId", "s1"}, {"deviceId", "dev-1"}}));

  {
    // The inner block releases the lock before the calls below, which need the same state. The
    // enrolment stays, so the refusal comes from the account's list alone.
    auto state = auth_state(app).lock();
    (*state->profile)["devices"] = Json::array();  // the account no longer lists this computer
  }
  // One body serves both keys, and the text is the one given for a profile that is too old.
  for (const char* key : {"remote-signals", "remote-transport"}) {
    EXPECT_EQ(call(key, Json{{"role", "AGENT"}, {"sessionId", "s1"}, {"connectionId", "c1"}, {"after", 0}}).error(),
              "L’autorisation de cet appareil doit être vérifiée avec Velmo ID.")
        << key;
  }
}

TEST_F(ResourceProxyTest, RefusedAnswersGiveTheirTexts) {
  // A body that is not JSON gets one text and an error that is not a string another. A string is
  // handed on as the server wrote it, cut to 250 characters: of the 300 sent, 250 remain.
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {500, "<html>", "Réponse Velmo incorrecte."},
      {500, R"({"error":"Trop tôt."})", "Trop tôt."},
      {500, R"({"error":42})", "Cette action n’a pas abouti."},
      {400, to_json_text(Json{{"error", std::string(300, 'e')}}), std::string(250, 'e')},
      {400, R"({"error":""})", ""},
  };
  for (const auto& c : cases) {
    provider->script("GET", "/api/desktop/v1/academy", {.status = c.status, .body = c.body});
    EXPECT_EQ(call("academy").error(), c.text) << c.body;
  }
  // The provider stops after the table because the cases need its answers. With no server there is
  // no status or body to read, hence a text of its own.
  provider->stop();
  EXPECT_EQ(call("academy").error(), "Velmo est injoignable. Aucune action n’est confirmée.");
}

TEST_F(ResourceProxyTest, SessionRulesComeFirst) {
  // The argument is the lifetime in seconds, so 0 sets the expiry to the current second, which
  // already counts as expired.
  hold_session(0);
  EXPECT_EQ(call("academy").error(), "Connectez-vous avec Velmo ID.") << "expiring this second";
  auth_state(app).lock()->session.reset();
  EXPECT_EQ(call("academy").error(), "Connectez-vous avec Velmo ID.");
}

TEST_F(ResourceProxyTest, A401SignsOutBeforeTheAnswer) {
  // The logout answer is scripted as well, because a 401 makes the proxy send a second request of
  // its own.
  provider->script("GET", "/api/desktop/v1/academy", {.status = 401});
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  EXPECT_EQ(call("academy").error(), "Votre connexion Velmo ID a expiré.");
  EXPECT_FALSE(record().signed_in);
  // The logout is the last logged request once the call has returned, so signing out is part of
  // the call and not work left running behind it.
  EXPECT_EQ(last().path, "/api/desktop/v1/logout") << "the revocation was sent before the answer";
}

// An answer (a success or a 401) for a session replaced while it ran is never handed on,
// and a stale 401 leaves the newer session signed in.
TEST_F(ResourceProxyTest, AnAnswerForAReplacedSessionIsInterrupted) {
  // Both a success and a refusal are tried, since the check for a replaced session must come
  // before either is acted on.
  for (const int status : {200, 401}) {
    const auto answer = while_held(
        "GET", "/api/desktop/v1/academy",
        [status](httplib::Response& response) {
          response.status = status;
          response.set_content("{}", "application/json");
        },
        [&] { auth_state(app).lock()->generation += 1; }, [&] { return call("academy"); });
    EXPECT_EQ(answer.error(), "Connexion interrompue.") << status;
    // A 401 normally signs out, as the test above shows. This one belongs to the older generation,
    // so it must leave the state alone.
    EXPECT_TRUE(record().signed_in) << status;
  }
}

// A lock poisoned while the request ran is no replaced session: the state is unavailable.
TEST_F(ResourceProxyTest, APoisonedStateAtA401IsUnavailableNotInterrupted) {
  const auto answer = while_held(
      "GET", "/api/desktop/v1/academy", [](httplib::Response& response) { response.status = 401; },
      [&] { auth_state(app).poison_for_test(); }, [&] { return call("academy"); });
  // If the failed lock were taken for a changed generation, the text would be "Connexion
  // interrompue." instead.
  EXPECT_EQ(answer.error(), "Connexion indisponible.");
}

TEST_F(ResourceProxyTest, TheSpaceHeaderGoesWithTheStoredSpace) {
  // A stored space of the pro: kind sends no header, while one starting with client: is sent
  // exactly as stored, even with nothing after the colon. The lifetime of 2,592,000 seconds is 30
  // days.
  hold_session(2'592'000, "pro:abc");
  ASSERT_TRUE(call("navigation").has_value());
  EXPECT_EQ(last().header("x-velmo-space"), std::nullopt);
  hold_session(2'592'000, "client:");
  ASSERT_TRUE(call("navigation").has_value());
  EXPECT_EQ(last().header("x-velmo-space"), "client:");
  EXPECT_EQ(last().header("authorization"), "Bearer " + std::string(token_a));
}

}  // namespace
}  // namespace velmo::account_test
