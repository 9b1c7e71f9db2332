// The profile load against the local provider: what it sends, what a valid or a refused
// answer makes of the state, the renewal boundary on a fake clock, the session dropped by
// a 401 or by its expiry, and an answer that arrives after the session ended.
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/running_assistance.h"
#include "auth/hanging_key_store.h"
#include "auth/desktop_api.h"
#include "auth/refresh.h"
#include "auth/session.h"
#include "auth/sign_out.h"
#include "engine/remote_runtime_state.h"
#include "health/health_state.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// Runs refresh_session against the scripted provider and compares the returned snapshot with the
// account record, the session file, and the remote and health states. A test usually puts a
// session in place with hold_session(), scripts the bootstrap answer and calls refresh(), which
// fails the test on an error and then gives back a default snapshot. Other tests hold the key
// store or the answer and change the account state in the middle of the call, to see that a late
// result does not bring back an ended session.
class RefreshTest : public AccountFixture {
 protected:
  void answer_profile(const Json& profile, int status = 200) {
    provider->script("GET", "/api/desktop/v1/bootstrap", {.status = status, .body = to_json_text(profile)});
  }
  AuthSnapshot refresh() {
    auto snapshot = run(refresh_session(app));
    EXPECT_TRUE(snapshot.has_value()) << (snapshot ? "" : snapshot.error());
    return snapshot.value_or(AuthSnapshot{});
  }
  std::size_t bootstrap_requests() const {
    std::size_t count = 0;
    for (const auto& request : provider->requests()) count += request.path == "/api/desktop/v1/bootstrap";
    return count;
  }
  // The lock is released on return, before the refresh needs the same state. The heartbeat is set
  // so that a test can tell a reset that keeps it from one that clears everything.
  void give_agent_a_session() {
    auto runtime_record = engine::remote_runtime_state(app).lock();
    runtime_record->session = engine::AgentRemoteSession{.id = "s1", .status = "ACTIVE"};
    runtime_record->server_connected = true;
    runtime_record->last_heartbeat_at = "123";
  }
};

TEST_F(RefreshTest, WithoutASessionNothingIsSentAndTheStateStays) {
  const AuthSnapshot snapshot = refresh();
  // Without a session the result equals a default snapshot, with no error text.
  EXPECT_EQ(snapshot, AuthSnapshot{});
  EXPECT_EQ(bootstrap_requests(), 0u);
}

TEST_F(RefreshTest, AValidProfileConnectsAndTheRequestCarriesTheHeaderSet) {
  hold_session(2'592'000, "client:acme");
  answer_profile(valid_profile());
  const AuthSnapshot snapshot = refresh();
  EXPECT_TRUE(snapshot.connected);
  EXPECT_TRUE(snapshot.signed_in);
  EXPECT_EQ(snapshot.profile, valid_profile());
  EXPECT_EQ(record().profile_refreshed_at, now_secs());
  const auto request = provider->last_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->header("authorization"), "Bearer " + std::string(token_a));
  EXPECT_EQ(request->header("x-velmo-dudadu-version"), "0.5.3");
  EXPECT_EQ(request->header("x-velmo-dudadu-environment"), "production");
  EXPECT_EQ(request->header("x-velmo-space"), "client:acme");
  EXPECT_TRUE(request->body.empty());
}

TEST_F(RefreshTest, TheExpiryIsRenewedOnlyBelowTheBoundary) {
  answer_profile(valid_profile());
  // Puts the remaining lifetime exactly on the boundary. Renewal needs strictly less, so the old
  // expiry stays and no file is written.
  hold_session(session_renew_below_secs);
  refresh();
  EXPECT_EQ(record().session->expires, now_secs() + session_renew_below_secs) << "exactly at the boundary: kept";
  EXPECT_FALSE(std::filesystem::exists(session_file())) << "and the file is not written";

  // One second less is enough to renew. The new expiry is a full lifetime counted from now, not
  // added to the old one.
  hold_session(session_renew_below_secs - 1);
  refresh();
  EXPECT_EQ(record().session->expires, now_secs() + session_lifetime_secs);
  const auto stored = stored_session();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->expires, now_secs() + session_lifetime_secs);
  EXPECT_EQ(std::filesystem::status(session_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(RefreshTest, ARenewalWithAHangingKeyStoreNeverHoldsTheSnapshot) {
  answer_profile(valid_profile());
  // The session has to be below the boundary: the renewal is what reaches the key store, and the
  // helper fails the test if no lookup is held.
  hold_session(session_renew_below_secs - 1);
  const AuthSnapshot snapshot = while_key_store_hangs(app, *key_store, [this] { return refresh(); });
  EXPECT_TRUE(snapshot.connected);
  const auto stored = stored_session();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->expires, now_secs() + session_lifetime_secs);
}

TEST_F(RefreshTest, ARenewalSealedAfterASignOutWritesNoFile) {
  answer_profile(valid_profile());
  hold_session(session_renew_below_secs - 1);
  // The second lambda runs while the renewal waits in the key store, and changes the record as a
  // sign-out would: next generation, no session, signed out. The renewal resumes once the store is
  // released, and must notice this before it writes.
  const auto snapshot = while_key_store_hangs(
      app, *key_store, [this] { return refresh(); },
      [this] {
        auto state = auth_state(app).lock();  // a sign-out while the renewal is being sealed
        state->generation += 1;
        state->session.reset();
        state->signed_in = false;
      });
  EXPECT_TRUE(snapshot.connected) << "the profile load itself had succeeded";
  EXPECT_FALSE(record().session.has_value());
  // A file written here would outlast the sign-out.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(RefreshTest, AnIncompleteProfileDisconnectsButKeepsTheSession) {
  Json too_many = valid_profile();
  too_many["devices"] = Json::array();
  for (int i = 0; i < 201; ++i) too_many["devices"].push_back(i);
  Json empty_email = valid_profile();
  empty_email["user"]["email"] = "";
  Json text_available = valid_profile();
  text_available["technician"]["available"] = "true";
  Json long_name = valid_profile();
  long_name["user"]["name"] = std::string(1001, 'n');
  Json no_permissions = valid_profile();
  no_permissions.erase("permissions");
  // Each profile breaks one rule: 201 entries where 200 are allowed, an empty email, the text
  // "true" in place of a boolean, 1001 characters where 1000 are allowed, a missing list, and an
  // array instead of an object. The sessions are set up anew in each round because the refusal
  // before it cleared the agent's session.
  for (const Json& profile : {too_many, empty_email, text_available, long_name, no_permissions, Json::array()}) {
    hold_session();
    give_agent_a_session();
    answer_profile(profile);
    const AuthSnapshot snapshot = refresh();
    EXPECT_FALSE(snapshot.connected);
    EXPECT_TRUE(snapshot.signed_in);
    EXPECT_EQ(snapshot.profile, std::nullopt);
    EXPECT_EQ(snapshot.error, "Profil Velmo incomplet. Les accès sont suspendus.");
    EXPECT_FALSE(engine::remote_runtime_state(app).lock()->session.has_value()) << "remote states reset";
  }
}

TEST_F(RefreshTest, AProfileAtEveryLimitIsAccepted) {
  // The accepting side of the limits: 200 entries in each list and 1000 characters in each user
  // text. The entries are plain numbers, so the check does not demand objects in the lists.
  Json profile = valid_profile();
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    profile[list] = Json::array();
    for (int i = 0; i < 200; ++i) profile[list].push_back(i);
  }
  for (const char* member : {"id", "name", "email"}) profile["user"][member] = std::string(1000, 'u');
  EXPECT_TRUE(validate_bootstrap_profile(profile).has_value());
}

TEST_F(RefreshTest, A401DropsTheSessionDeletesTheFileAndPurgesTheProvidersNotices) {
  const Credential held = hold_session();
  // hold_session() sets only the state in memory, so the file is written here for its deletion to
  // be seen.
  ASSERT_TRUE(save_session(app, held).has_value());
  give_agent_a_session();
  {
    // The block releases this lock before the refresh, which needs the same center for its purge.
    auto center = health::health_state(app).center.lock();
    // One notice and one cooldown belong to the provider, the other two are local. Only the
    // provider's pair may disappear, which the last checks confirm.
    center->entries.push_back(health::Notice{.id = "a", .title = "feed", .backend_id = "b1"});
    center->entries.push_back(health::Notice{.id = "b", .title = "local"});
    center->cooldowns["backend:b1"] = 1;
    center->cooldowns["update:x"] = 2;
  }
  const std::uint64_t generation = record().generation;
  provider->script("GET", "/api/desktop/v1/bootstrap", {.status = 401, .body = "jeton inconnu"});
  const AuthSnapshot snapshot = refresh();
  EXPECT_FALSE(snapshot.signed_in);
  EXPECT_FALSE(snapshot.connected);
  // The text joins the HTTP status and the answer's body, so the body of a 401 has to be read even
  // though the session is dropped.
  EXPECT_EQ(snapshot.error, "Connexion Velmo refusée (HTTP 401). jeton inconnu");
  EXPECT_EQ(record().generation, generation + 1);
  EXPECT_FALSE(record().session.has_value());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  auto runtime_record = engine::remote_runtime_state(app).lock();
  EXPECT_FALSE(runtime_record->session.has_value());
  EXPECT_EQ(runtime_record->last_heartbeat_at, "123") << "the last heartbeat stays";
  auto center = health::health_state(app).center.lock();
  ASSERT_EQ(center->entries.size(), 1u);
  EXPECT_EQ(center->entries[0].title, "local");
  EXPECT_EQ(center->cooldowns, (std::map<std::string, std::uint64_t>{{"update:x", 2}}));
}

TEST_F(RefreshTest, ALostSessionEndsControlGuidanceAndCapture) {
  hold_session();
  start_running_assistance(app);
  provider->script("GET", "/api/desktop/v1/bootstrap", {.status = 401});
  EXPECT_FALSE(refresh().signed_in);
  expect_remote_states_torn_down(app);
  expect_provider_notices_purged(app);
}

TEST_F(RefreshTest, AnExpiredSessionIsStillSentAndThenDroppedWhateverTheAnswer) {
  // With 0 seconds left the expiry equals the current time, which already counts as expired.
  hold_session(0);
  // The answer has status 200 but is not a profile. Its 1000 letters are cut to 400 in the error,
  // the limit of refusal_detail().
  provider->script("GET", "/api/desktop/v1/bootstrap", {.body = std::string(1000, 'p')});
  const AuthSnapshot snapshot = refresh();
  EXPECT_EQ(bootstrap_requests(), 1u);
  EXPECT_FALSE(snapshot.signed_in);
  EXPECT_EQ(snapshot.error, "Connexion Velmo refusée (HTTP 200). " + std::string(400, 'p'));

  // The first refresh dropped the session, so a new one is needed. This time no answer comes at
  // all, and the expired session is dropped just the same.
  hold_session(0);
  provider->stop();
  const AuthSnapshot unreachable = refresh();
  EXPECT_FALSE(unreachable.signed_in);
  ASSERT_TRUE(unreachable.error.has_value());
  // Only the fixed beginning is compared, since the rest is the HTTP client's own description.
  EXPECT_TRUE(unreachable.error->starts_with("Connexion Velmo indisponible. Erreur réseau : ")) << *unreachable.error;
}

TEST_F(RefreshTest, ARefusalWithoutDetailSaysSoAndKeepsTheSession) {
  hold_session();
  // Blanks alone count as no detail. Unlike a 401, a 503 leaves an unexpired session in place.
  provider->script("GET", "/api/desktop/v1/bootstrap", {.status = 503, .body = "   "});
  const AuthSnapshot snapshot = refresh();
  EXPECT_TRUE(snapshot.signed_in);
  EXPECT_EQ(snapshot.error, "Connexion Velmo refusée (HTTP 503). Aucun détail retourné.");
}

TEST_F(RefreshTest, ATooLargeProfileIsRefused) {
  hold_session();
  // One byte above the limit, which is enough for the refusal.
  provider->stream("GET", "/api/desktop/v1/bootstrap", answer_body_limit + 1);
  EXPECT_EQ(refresh().error, "Réponse Velmo trop volumineuse.");
}

TEST_F(RefreshTest, AnAnswerThatArrivesAfterASignOutChangesNothing) {
  hold_session();
  provider->script("POST", "/api/desktop/v1/logout", {.status = 204});
  // The provider holds its answer until the sign-out has finished, then sends a valid profile. The
  // refresh was started with a live session, so it has to look at the state again before it
  // applies what it received.
  const auto snapshot = while_held(
      "GET", "/api/desktop/v1/bootstrap",
      [](httplib::Response& response) { response.set_content(to_json_text(valid_profile()), "application/json"); },
      [&] { EXPECT_TRUE(run(sign_out(app)).has_value()); }, [&] { return run(refresh_session(app)); });
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->signed_in);
  EXPECT_FALSE(snapshot->connected);
  EXPECT_EQ(snapshot->profile, std::nullopt);
  EXPECT_FALSE(record().session.has_value());
}

TEST_F(RefreshTest, APoisonedLockAnswersTheAccountText) {
  hold_session();
  try {
    // The exception leaves the scope while the guard is held, and that is what poisons the lock.
    // It is caught right away so the test can go on.
    auto held = auth_state(app).lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  // Calls refresh_session directly because the refresh() helper treats an error as a failed test.
  // The poisoned lock comes back as an error text, and current_session() then reports no session
  // although one had been set.
  EXPECT_EQ(run(refresh_session(app)).error(), "Connexion indisponible.");
  EXPECT_FALSE(current_session(app).has_value());
}

}  // namespace
}  // namespace velmo::account_test
