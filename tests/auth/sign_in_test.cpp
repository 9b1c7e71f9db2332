// The sign-in without its window: the compatibility check, the version rule, PKCE and the
// authorize address, the navigation filter, and the task from the loopback redirect to a
// stored session (or to a failure, with the token revoked when it cannot be kept).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/hanging_key_store.h"
#include "auth/session_restore.h"
#include "auth/sign_in.h"
#include "core/server_origin.h"
#include "common/url.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// Parts are compared as numbers from left to right, so 0.4.99 is below 0.5.3 although 99 is
// greater than 3. Leading zeros and a plus sign are accepted. Anything that is not three numbers
// counts as too old, so an unreadable minimum blocks the sign-in. The part 4294967296 is 2 to the
// power of 32: if it wrapped to 0 in 32 bits, the version would pass.
TEST(SignInRulesTest, TheMinimumVersionDecides) {
  const struct {
    std::string minimum;
    bool too_old;
  } cases[] = {
      {"0.5.3", false}, {"0.5.2", false}, {"0.4.99", false}, {"00.5.3", false}, {"+0.5.3", false},
      {"0.5.4", true},  {"0.6.0", true},  {"1.0.0", true},   {"0.5", true},     {"0.5.3.0", true},
      {"", true},       {"-0.5.3", true}, {"0.5.x", true},   {"0..3", true},    {"0.5.4294967296", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_below_minimum(c.minimum), c.too_old) << c.minimum;
  EXPECT_FALSE(core::is_foreign_environment("production"));
  // The environment must be exactly the lower-case string. Another case or another JSON type
  // counts as foreign.
  for (const Json& other : {Json("Production"), Json(nullptr), Json(1), Json::object()}) {
    EXPECT_TRUE(core::is_foreign_environment(other)) << other.dump();
  }
}

TEST(SignInRulesTest, PkceValuesAndTheAuthorizeAddress) {
  // Worked out apart: printf %s VERIFIER | openssl dgst -sha256 -binary | base64 (URL-safe, unpadded).
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ92K9qFVXa8Ro-h3N4v0x6Z6YuK6tQ"),
            "UO3bRy9KXsFzsej3-OHB_E-IfnKBOVyv1D7J7N8jN3g");
  const auto pkce = make_pkce();
  ASSERT_TRUE(pkce.has_value());
  // 43 characters are what 32 bytes take in unpadded URL-safe base64. State and verifier must
  // differ, because the state appears in the address while the verifier stays private until the
  // exchange.
  EXPECT_EQ(pkce->state.size(), 43u);
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_NE(pkce->state, pkce->verifier);
  EXPECT_EQ(pkce->challenge, code_challenge(pkce->verifier));
  // The redirect address is percent-encoded as one parameter value. The address carries the
  // challenge and not the verifier, so whoever sees it cannot redeem the code.
  const auto url = authorize_url("https://h.test", "http://127.0.0.1:5000/velmo-auth", *pkce);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "https://h.test/dudadu/"
            "connexion?client_id=velmo-dudadu&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fvelmo-auth&state=" +
                pkce->state + "&code_challenge=" + pkce->challenge);
}

// The server is matched by scheme, host and port, with any path allowed: port 443 equals the https
// default, while 8443 is another origin. User information in the address is refused even for the
// right host. The redirect must match host, port and path exactly: it may add a query, which
// brings the code and state, but not a fragment, and localhost does not stand for 127.0.0.1.
TEST(SignInRulesTest, TheWindowGoesOnlyToTheServerOrTheRedirect) {
  const std::string origin = "https://h.test";
  const std::string redirect = "http://127.0.0.1:5000/velmo-auth";
  const struct {
    std::string target;
    bool allowed;
  } cases[] = {
      {"https://h.test/dudadu/connexion?x=1", true},
      {"https://h.test:443/any/path", true},
      {"https://h.test:8443/", false},
      {"http://h.test/", false},
      {"https://user:pw@h.test/", false},
      {"http://127.0.0.1:5000/velmo-auth?code=a&state=b", true},
      {"http://127.0.0.1:5000/velmo-auth#x", false},
      {"http://localhost:5000/velmo-auth", false},
      {"http://127.0.0.1:5001/velmo-auth", false},
      {"http://127.0.0.1:5000/other", false},
      {"about:blank", false},
      {"data:text/html,x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login_navigation_allowed(origin, redirect, c.target), c.allowed) << c.target;
}

class CompatibilityTest : public AccountFixture {
 protected:
  // Each call scripts the next answer and then runs the check against the provider's origin. No
  // session is held, since the check comes before any sign-in.
  std::expected<void, std::string> check(int status, std::string body) {
    provider->script("GET", "/api/desktop/v1/compatibility", {.status = status, .body = std::move(body)});
    return run(check_compatibility(app, provider->origin()));
  }
};

TEST_F(CompatibilityTest, EveryRuleHasItsText) {
  const std::string good =
      R"({"apiVersion":1,"healthProtocol":1,"environment":"production","minimumDudaduVersion":"0.5.3"})";
  EXPECT_TRUE(check(200, good).has_value());
  // The check is a plain request: the version header that the token exchange carries must be
  // absent here.
  EXPECT_TRUE(provider->last_request()->headers.size() < 6) << "no desktop-API header";
  EXPECT_FALSE(provider->last_request()->header("x-velmo-dudadu-version").has_value());
  std::string padded = good;
  // The spaces go in just before the closing brace, where JSON allows them. The text stays valid
  // and grows to exactly 4,096 bytes whatever the length of good.
  padded.insert(padded.size() - 1, std::string(4096 - good.size(), ' '));
  ASSERT_EQ(padded.size(), 4096u);
  EXPECT_TRUE(check(200, padded).has_value()) << "exactly 4,096 bytes";
  // Each case breaks one rule. The 503 carries a good body, so the status alone refuses it. One
  // more space makes 4,097 bytes of still valid JSON, so only the size can be the reason. An
  // apiVersion of 1.0 is refused because it is not an integer, and a missing minimum version
  // counts as too old.
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {503, good, "Ce backend n’est pas encore prêt pour cette version de Mon Velmo."},
      {200, padded + " ", "Réponse de compatibilité incorrecte."},
      {200, "nope", "Compatibilité Velmo incorrecte."},
      {200, R"({"apiVersion":1.0,"healthProtocol":1,"environment":"production","minimumDudaduVersion":"0.5.3"})",
       "Version API ou protocole santé incompatible."},
      {200, R"({"apiVersion":1,"environment":"production","minimumDudaduVersion":"0.5.3"})",
       "Version API ou protocole santé incompatible."},
      {200, R"({"apiVersion":1,"healthProtocol":1,"environment":"Production","minimumDudaduVersion":"0.5.3"})",
       "Le backend ne correspond pas à cette version de Mon Velmo."},
      {200, R"({"apiVersion":1,"healthProtocol":1,"environment":"production","minimumDudaduVersion":"0.5.4"})",
       "Cette version de Mon Velmo est trop ancienne. Installez la version interne compatible."},
      {200, R"({"apiVersion":1,"healthProtocol":1,"environment":"production"})",
       "Cette version de Mon Velmo est trop ancienne. Installez la version interne compatible."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.status, c.body).error(), c.text) << c.body.substr(0, 60);
  // The provider stops last because every case above needs its answer.
  provider->stop();
  EXPECT_EQ(check(200, good).error(), "Le backend Velmo est indisponible.");
}

// ---- The task from the redirect to the session -----------------------------------------

class LoginFlowTest : public AccountFixture {
 protected:
  // Starts an attempt of the current generation + 1, as the sign-in start does.
  void start_attempt() {
    // The listener is bound before anything else because its port is part of the redirect address
    // built below.
    auto socket = bind_loopback_listener();
    ASSERT_TRUE(socket.has_value());
    port = socket->port();
    pkce = *make_pkce();
    // The flag is shared by the test, the auth state and the attempt, so setting it from any of
    // them reaches the waiting task.
    cancel = std::make_shared<CancelFlag>();
    {
      auto state = auth_state(app).lock();
      // The generation rises and is copied under one lock. The flow carries that number, and a
      // later change in the state tells it that its attempt has been replaced.
      state->generation += 1;
      state->pending = true;
      state->login_cancel = cancel;
      generation = state->generation;
    }
    // The socket is moved into the attempt, so its port had to be read before this. The verifier
    // and state are copied, which leaves pkce usable for the redirect and the token endpoint.
    SignInAttempt attempt{
        std::move(*socket), pkce.state, pkce.verifier, "http://127.0.0.1:" + std::to_string(port) + "/velmo-auth",
        provider->origin(), cancel,     generation};
    // The flow runs on its own thread because it waits for a redirect that the test has yet to
    // send. The lambda is mutable so that the attempt, which owns the socket, can be moved out of
    // it.
    flow = std::async(std::launch::async,
                      [this, a = std::move(attempt)]() mutable { run(login_flow(app, std::move(a))); });
  }
  // This plays the browser's part: it connects to the loopback listener and asks for the redirect
  // path with the code and the state issued for this attempt. Call it after start_attempt, which
  // sets the port and the state.
  void redirect_with(const std::string& code) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /velmo-auth?code=" + code + "&state=" + pkce.state +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    // Reading until the other side closes lets the listener finish its answer. The content is
    // dropped, since the tests look at the resulting state.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }
  // The token endpoint: checks the body against the issued challenge, then answers.
  void token_answers(int status, Json answer, std::function<void()> meanwhile = {}) {
    // The handler reads pkce through this when a request arrives, so it may be registered before
    // start_attempt has created the values.
    provider->route("POST", "/api/desktop/v1/auth/token",
                    [=, this](const httplib::Request& request, httplib::Response& response) {
                      const auto body = parse_json_strict(request.body);
                      // The challenge is worked out again from the verifier received, as a real
                      // server would do. If it does not match, the answer is 400 whatever status
                      // the test asked for, so a wrong verifier cannot pass as a sign-in.
                      const bool pkce_ok = body && body->is_object() && body->value("verifier", "") != "" &&
                                           code_challenge(body->value("verifier", "")) == pkce.challenge;
                      // The hook runs before the answer goes out, so what it changes happens while
                      // the flow is still waiting for its token.
                      if (meanwhile) meanwhile();
                      response.status = pkce_ok ? status : 400;
                      response.set_content(to_json_text(answer), "application/json");
                    });
  }
  // Collects the authorization header of each logout request, which shows both how many tokens
  // were revoked and which ones.
  std::vector<std::string> revoked() const {
    std::vector<std::string> tokens;
    for (const auto& request : provider->requests()) {
      if (request.path == "/api/desktop/v1/logout") tokens.push_back(request.header("authorization").value_or(""));
    }
    return tokens;
  }

  std::uint16_t port = 0;
  Pkce pkce;
  std::shared_ptr<CancelFlag> cancel;
  std::uint64_t generation = 0;
  // A future from std::async waits for its task when destroyed. Members go in reverse order, so a
  // test that stops early still waits here before pkce and cancel disappear.
  std::future<void> flow;
  const std::string code = std::string(43, 'c');
};

TEST_F(LoginFlowTest, ARedirectEndsSignedInWithTheSessionStoredAndTheEventSent) {
  // The answers are set before the attempt starts, and the attempt starts before the redirect.
  // flow.get() then waits for the end, so the state below is final.
  token_answers(200, Json{{"sessionToken", std::string(token_a)}});
  provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(valid_profile())});
  start_attempt();
  redirect_with(code);
  flow.get();
  const AuthRecord state = record();
  EXPECT_TRUE(state.signed_in);
  EXPECT_TRUE(state.connected);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.error.has_value());
  ASSERT_TRUE(state.session.has_value());
  EXPECT_EQ(state.session->token, token_a);
  // The lifetime is set on this side: 2,592,000 seconds, or 30 days, from the fixture's clock. The
  // token answer names no expiry.
  EXPECT_EQ(state.session->expires, now_secs() + 2'592'000);
  EXPECT_EQ(stored_session(), state.session);
  // The exchange is the first request of the flow. It has no authorization header because the
  // token it asks for does not exist yet.
  const auto exchange = provider->requests().front();
  EXPECT_EQ(exchange.path, "/api/desktop/v1/auth/token");
  EXPECT_EQ(exchange.body,
            exchange_body(code, "http://127.0.0.1:" + std::to_string(port) + "/velmo-auth", pkce.verifier));
  EXPECT_FALSE(exchange.header("authorization").has_value());
  EXPECT_EQ(exchange.header("x-velmo-dudadu-version"), "0.5.3");
  const auto events = host->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "dudadu:auth-changed");
  EXPECT_TRUE(revoked().empty());
}

TEST_F(LoginFlowTest, ARefusedCodeOrAMalformedTokenFailsWithoutRevocation) {
  // A token of 42 characters is too short. Adding a plus sign gives 43, but that character is not
  // in the URL-safe alphabet. The last case has a good token under the wrong member name.
  const struct {
    int status;
    Json answer;
    std::string text;
  } cases[] = {
      {400, Json::object(), "Code refusé, expiré ou déjà utilisé. Relancez la connexion."},
      {200, Json{{"sessionToken", std::string(42, 't')}}, "Connexion Velmo incorrecte."},
      {200, Json{{"sessionToken", std::string(42, 't') + "+"}}, "Connexion Velmo incorrecte."},
      {200, Json{{"token", std::string(token_a)}}, "Connexion Velmo incorrecte."},
  };
  for (const auto& c : cases) {
    token_answers(c.status, c.answer);
    // Each round needs a fresh attempt, since the flow consumes its socket and a new one brings
    // its own port, state and generation.
    start_attempt();
    redirect_with(code);
    flow.get();
    EXPECT_EQ(record().error, c.text);
    EXPECT_FALSE(record().pending);
    EXPECT_FALSE(record().signed_in);
  }
  // None of the answers gave a usable token, so there is nothing to revoke, and no event announces
  // a change of session.
  EXPECT_TRUE(revoked().empty());
  EXPECT_TRUE(host->emitted().empty());
}

TEST_F(LoginFlowTest, AnAttemptClosedDuringTheExchangeRevokesItsNewToken) {
  // The hook runs while the provider is answering. It raises the generation as closing the window
  // would, so the flow comes back with a valid token for an attempt that no longer counts.
  token_answers(200, Json{{"sessionToken", std::string(token_b)}}, [this] {
    // The user closes the window while the exchange is on its way.
    auto state = auth_state(app).lock();
    state->generation += 1;
    state->pending = false;
    state->error = "Connexion annulée.";
  });
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  start_attempt();
  redirect_with(code);
  flow.get();
  // The server has already issued the token, so dropping it silently would leave a live session
  // that nobody holds. The flow must revoke exactly this one.
  EXPECT_EQ(revoked(), std::vector<std::string>{"Bearer " + std::string(token_b)});
  // The text written on closing must survive: an outdated flow may not put its own result over the
  // newer state.
  EXPECT_EQ(record().error, "Connexion annulée.");
  EXPECT_FALSE(record().signed_in);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(LoginFlowTest, ASessionThatCannotBeStoredIsRevokedAndReported) {
  token_answers(200, Json{{"sessionToken", std::string(token_a)}});
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  // Lookups and additions both fail, so no sealing key is available. The exchange itself succeeds,
  // which makes storing the session the step that fails.
  key_store->fail_lookups(-25291);
  key_store->fail_adds(-25291);
  start_attempt();
  redirect_with(code);
  flow.get();
  // A session that cannot be kept is given back to the server, and the attempt still ends with an
  // error and no longer pending.
  EXPECT_EQ(revoked().size(), 1u);
  EXPECT_FALSE(record().signed_in);
  ASSERT_TRUE(record().error.has_value());
  EXPECT_FALSE(record().pending);
}

// The user unlocks the keyring after more than the unattended saves' limit: the sign-in is
// the user's own action and waits for it.
TEST_F(LoginFlowTest, AHangingKeyStoreNeverHoldsTheSnapshotAndTheSessionIsKeptOnceItAnswers) {
  token_answers(200, Json{{"sessionToken", std::string(token_a)}});
  provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(valid_profile())});
  // No logout is expected. It is scripted so that one sent by mistake would be answered normally
  // and then show up in revoked().
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  start_attempt();
  while_key_store_hangs(
      app, *key_store,
      [this] {
        redirect_with(code);
        flow.get();
      },
      [] { std::this_thread::sleep_for(key_store_wait_limit + std::chrono::milliseconds(500)); });
  EXPECT_TRUE(revoked().empty());
  EXPECT_EQ(record().error, std::nullopt);
  EXPECT_TRUE(record().signed_in);
  EXPECT_EQ(stored_session(), record().session);
}

TEST_F(LoginFlowTest, AServerThatCannotBeReachedForTheExchangeIsSaid) {
  start_attempt();
  // The provider stops after the attempt has taken its origin. The loopback listener is separate
  // and still receives the redirect, so the failure falls on the exchange.
  provider->stop();
  redirect_with(code);
  flow.get();
  EXPECT_FALSE(record().signed_in);
  EXPECT_FALSE(record().pending);
  EXPECT_EQ(record().error, "Velmo est injoignable.");
}

TEST_F(LoginFlowTest, CancellingTheAttemptEndsTheWaitWithoutARequest) {
  start_attempt();
  // No redirect is ever sent, so flow.get() can return only because the waiting task notices the
  // flag. Without a code there is nothing to exchange, hence no request.
  cancel->store(true);
  flow.get();
  EXPECT_EQ(record().error, "Connexion annulée.");
  EXPECT_FALSE(record().pending);
  EXPECT_TRUE(provider->requests().empty());
}

}  // namespace
}  // namespace velmo::account_test
