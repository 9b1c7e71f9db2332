// The space switch: the form of a space, what the server must confirm, what is stored, and
// a 401 that belongs to a session already replaced.
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/hanging_key_store.h"
#include "auth/auth_snapshot.h"
#include "auth/session.h"
#include "auth/switch_space.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// Calls the form check directly, without account or server. After "client:" come 1 to 128 letters,
// digits, hyphens or underscores: 128 times x passes, 129 fails, and so do a second colon, a space
// and an accented letter. The fixed words are case-sensitive, so "Personal" is refused.
TEST(SpaceFormTest, OnlyPersonalAndWellFormedClientSpacesPass) {
  const struct {
    std::string space;
    bool accepted;
  } cases[] = {
      {"personal", true},
      {"client:A-b_9", true},
      {"client:" + std::string(128, 'x'), true},
      {"client:", false},
      {"client:abc:def", false},
      {"client:é", false},
      {"admin", false},
      {"pro:abc", false},
      {"Personal", false},
      {"client:" + std::string(129, 'x'), false},
      {"client: a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_requested_space(c.space), c.accepted) << c.space;
}

class SwitchSpaceTest : public AccountFixture {
 protected:
  // Calls the command's handler directly and waits for its answer. args is a named local, so it
  // lives until run has returned.
  core::CommandAnswer switch_to(std::string space) {
    const Json args = {{"space", space}};
    return run(dudadu_switch_space(core::CommandContext{app, "dudadu_switch_space", args, "main"}));
  }
};

TEST_F(SwitchSpaceTest, AConfirmedSpaceIsStoredWithTheOldExpiry) {
  const Credential held = hold_session(1000);
  provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(valid_profile("client:acme"))});
  const auto answer = switch_to("client:acme");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["connected"], true);
  EXPECT_EQ((*answer)["profile"], valid_profile("client:acme"));
  // The request already names the space asked for, while the session still has its old one; the
  // switch is stored after the profile confirms it.
  EXPECT_EQ(provider->last_request()->header("x-velmo-space"), "client:acme");
  const auto stored = stored_session();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->active_space, "client:acme");
  // A switch changes the space and does not prolong the session.
  EXPECT_EQ(stored->expires, held.expires);
  EXPECT_EQ(record().generation, 1u);
}

// The key store stays blocked for key_store_wait_limit plus 500 ms, so a switch that gave up at
// that limit would fail here. It is expected to wait, then store client:acme.
TEST_F(SwitchSpaceTest, AHangingKeyStoreNeverHoldsTheSnapshot) {
  hold_session(1000);
  provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(valid_profile("client:acme"))});
  // The user unlocks the keyring after more than the unattended saves' limit.
  const auto answer = while_key_store_hangs(
      app, *key_store, [this] { return switch_to("client:acme"); },
      [] { std::this_thread::sleep_for(key_store_wait_limit + std::chrono::milliseconds(500)); });
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(stored_session()->active_space, "client:acme");
}

TEST_F(SwitchSpaceTest, RefusalsLeaveTheStateAndTheFileAsTheyWere) {
  hold_session();
  EXPECT_EQ(switch_to("admin").error(), "Espace Velmo incorrect.");
  // Checked before the loop below, whose cases do send requests.
  EXPECT_TRUE(provider->requests().empty()) << "a bad form sends nothing";

  // A 403 shows the server's own text, cut here from 300 to 250 characters, or a fixed text when
  // the body is not JSON. A 200 is not enough either: the profile must be complete and name the
  // requested space, so a valid profile for "personal" is refused.
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {403, to_json_text(Json{{"error", std::string(300, 'r')}}), std::string(250, 'r')},
      {403, "pas du JSON", "Réponse Velmo incorrecte."},
      {404, "{}", "Cet espace Velmo n’est pas accessible."},
      {200, to_json_text(valid_profile("personal")), "Le serveur n’a pas confirmé cet espace Velmo."},
      {200, to_json_text(Json::object()), "Profil Velmo incomplet. Les accès sont suspendus."},
  };
  for (const auto& c : cases) {
    provider->script("GET", "/api/desktop/v1/bootstrap", {.status = c.status, .body = c.body});
    EXPECT_EQ(switch_to("client:acme").error(), c.text) << c.status << " " << c.body.substr(0, 20);
  }
  EXPECT_EQ(record().generation, 0u);
  // hold_session writes no file, so a file here could only come from one of the refused switches.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(record().signed_in);
}

TEST_F(SwitchSpaceTest, AnExpiredSessionAsksToSignIn) {
  // A lifetime of 0 makes the session expired at once; the refusal is decided locally, before a
  // request goes out.
  hold_session(0);
  EXPECT_EQ(switch_to("personal").error(), "Connectez-vous avec Velmo ID.");
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(SwitchSpaceTest, A401SignsOutTheSessionItWasSentFor) {
  hold_session();
  provider->script("GET", "/api/desktop/v1/bootstrap", {.status = 401});
  // The 401 sets off a sign-out, which needs an answer for its own revocation request.
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  EXPECT_EQ(switch_to("personal").error(), "Votre connexion Velmo ID a expiré.");
  EXPECT_FALSE(record().signed_in);
}

// A lock poisoned while the request ran is no replaced session: the state is unavailable.
TEST_F(SwitchSpaceTest, APoisonedStateAtA401IsUnavailableNotInterrupted) {
  // while_held keeps the bootstrap answer back while the second-to-last lambda runs, so the
  // poisoning falls between the sending of the request and the handling of its 401. The state can
  // then no longer be compared with the session that was used.
  hold_session();
  const auto answer = while_held(
      "GET", "/api/desktop/v1/bootstrap", [](httplib::Response& response) { response.status = 401; },
      [&] { auth_state(app).poison_for_test(); }, [&] { return switch_to("personal"); });
  EXPECT_EQ(answer.error(), "Connexion indisponible.");
  EXPECT_FALSE(std::filesystem::exists(session_file())) << "nothing was written";
}

// A server that cannot be reached leaves the space as it was, and says so.
TEST_F(SwitchSpaceTest, AnUnreachableServerLeavesTheSpaceAsItWas) {
  hold_session();
  provider->stop();
  EXPECT_EQ(switch_to("client:acme").error(), "Velmo est injoignable. L’espace n’a pas été modifié.");
  // hold_session() was called without a space, so nullopt is the value from before the attempt.
  EXPECT_EQ(record().session->active_space, std::nullopt);
  EXPECT_EQ(record().generation, 0u);
}

TEST_F(SwitchSpaceTest, AStale401NeverSignsOutTheNewerSession) {
  hold_session();
  const auto answer = while_held(
      "GET", "/api/desktop/v1/bootstrap", [](httplib::Response& response) { response.status = 401; },
      [&] {
        // Meanwhile a new sign-in replaced the session.
        auto state = auth_state(app).lock();
        // Both the generation and the token move on, as after a new sign-in, while the request in
        // flight still carries the old token. The guard is released when the lambda ends, before
        // the switch handles the 401 and needs the state.
        state->generation += 1;
        state->session->token = std::string(token_b);
      },
      [&] { return switch_to("personal"); });
  // Compare the test above where a 401 meets its own session: there the text says the connection
  // expired and the record is signed out.
  EXPECT_EQ(answer.error(), "Connexion interrompue.");
  EXPECT_TRUE(record().signed_in);
  EXPECT_EQ(record().session->token, token_b);
}

}  // namespace
}  // namespace velmo::account_test
