// The sign-out: local erasure first and whatever the server says, then the revocation with
// the old token.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/running_assistance.h"
#include "auth/session.h"
#include "auth/sign_out.h"
#include "engine/capture_policy.h"
#include "engine/local_stop_marker.h"
#include "web_view/web_view_state.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// Runs sign_out against a scripted provider and reads back the returned outcome, the in-memory
// record and the requests the provider logged. A test that expects a revocation holds a session
// and scripts the logout answer before the run, since the request goes out while sign_out is
// running.
class SignOutTest : public AccountFixture {
 protected:
  // Adds up comparison results, 1 for a logout path and 0 for another, so other requests in the
  // log do not change the count.
  std::size_t logout_requests() const {
    std::size_t count = 0;
    for (const auto& request : provider->requests()) count += request.path == "/api/desktop/v1/logout";
    return count;
  }
};

TEST_F(SignOutTest, TheFileGoesAndTheServerRevokesTheOldToken) {
  const Credential held = hold_session(2'592'000, "personal");
  // hold_session fills the memory state without writing the file, so the save is needed: without
  // it the later check that the file is gone would pass with nothing erased.
  ASSERT_TRUE(save_session(app, held).has_value());
  {
    // The block releases the lock before sign_out runs, since the sign-out has to clear last_path
    // in this same state.
    auto view = web_view::web_view_state(app).lock();
    view->last_path = "/mon-velmo/x";
    view->web_signed_in = true;
  }
  provider->script("POST", "/api/desktop/v1/logout", {.status = 204});
  const auto outcome = run(sign_out(app));
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  const AuthRecord state = record();
  EXPECT_FALSE(state.signed_in);
  EXPECT_FALSE(state.session.has_value());
  EXPECT_EQ(state.generation, 1u);
  EXPECT_FALSE(web_view::web_view_state(app).lock()->last_path.has_value());
  const auto request = provider->last_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->header("authorization"), "Bearer " + std::string(token_a));
  // The session was held with the space "personal", yet the revocation names no space.
  EXPECT_EQ(request->header("x-velmo-space"), std::nullopt);
  EXPECT_TRUE(request->body.empty());
}

TEST_F(SignOutTest, AFileThatCannotBeErasedIsSaidAndNothingStaysSignedIn) {
  hold_session();
  // session_file() is now a directory holding "held"; a plain remove refuses a directory that is
  // not empty.
  std::filesystem::create_directories(session_file() / "held");  // a folder in its place cannot be removed
  provider->script("POST", "/api/desktop/v1/logout", {.status = 204});
  const auto outcome = run(sign_out(app));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "Le fichier de connexion local n’a pas pu être effacé. Aucun accès local ne reste autorisé en mémoire.");
  EXPECT_FALSE(record().signed_in);
  EXPECT_FALSE(record().session.has_value());
  EXPECT_EQ(logout_requests(), 1u) << "the token is revoked all the same";
}

TEST_F(SignOutTest, ARunningAssistanceIsStoppedHereAndEveryRemoteStateForgotten) {
  hold_session();
  start_running_assistance(app);
  provider->script("POST", "/api/desktop/v1/logout", {.status = 204});
  EXPECT_TRUE(run(sign_out(app)).has_value());
  EXPECT_EQ(*engine::capture_policy_state(app).stopped_session_id.lock(), "s1") << "stopped locally";
  EXPECT_TRUE(*engine::capture_policy_state(app).capture_paused.lock());
  const auto marker = engine::read_local_stop_marker(data_dir);
  // The result has two layers: this check covers the outer one before it is dereferenced, and the
  // inner optional holds the session id.
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, std::optional<std::string>("s1")) << "and the stop outlives a restart";
  expect_remote_states_torn_down(app);
  expect_provider_notices_purged(app);
}

TEST_F(SignOutTest, TheRevocationOutcomeDecidesTheAnswer) {
  // A 401 counts as confirmed because the server no longer accepts the token; a redirect or a
  // server error proves nothing about it.
  const struct {
    int status;
    bool confirmed;
  } cases[] = {{200, true}, {204, true}, {401, true}, {500, false}, {302, false}};
  for (const auto& c : cases) {
    // The previous round's sign-out dropped the session, and without one no request is sent, so
    // the scripted status would not be reached.
    hold_session();
    provider->script("POST", "/api/desktop/v1/logout", {.status = c.status});
    const auto outcome = run(sign_out(app));
    if (c.confirmed) {
      EXPECT_TRUE(outcome.has_value()) << c.status;
    } else {
      EXPECT_EQ(outcome.error(), revocation_unconfirmed_text) << c.status;
    }
    EXPECT_FALSE(record().session.has_value());
  }
  hold_session();
  provider->stop();
  EXPECT_EQ(run(sign_out(app)).error(), revocation_unconfirmed_text) << "unreachable server";
  EXPECT_FALSE(record().signed_in);
}

TEST_F(SignOutTest, SignedOutItStillCleansUpAndSendsNothing) {
  const std::uint64_t generation = record().generation;
  EXPECT_TRUE(run(sign_out(app)).has_value());
  EXPECT_EQ(record().generation, generation + 1);
  EXPECT_EQ(logout_requests(), 0u);
}

TEST_F(SignOutTest, DuringASignInTheAttemptIsCancelledAndItsWindowClosed) {
  hold_session();
  // The test keeps its own reference, so the flag can still be read after the record has let go of
  // login_cancel.
  auto cancel = std::make_shared<CancelFlag>();
  {
    auto state = auth_state(app).lock();
    // The window label below ends in this same 7. The sign-out raises the generation by one, so a
    // label built from the raised number would miss the window.
    state->generation = 7;
    state->pending = true;
    state->login_cancel = cancel;
  }
  platform::WindowSettings login;
  login.label = "velmo-login-7";
  ASSERT_TRUE(host->create_window(login).has_value());
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  EXPECT_TRUE(run(sign_out(app)).has_value());
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(record().pending);
  EXPECT_FALSE(record().login_cancel);
  // Work queued for the main thread has to run before the window can be expected to be gone.
  main_thread->drain();
  EXPECT_FALSE(host->exists("velmo-login-7"));
}

TEST_F(SignOutTest, WithoutADataFolderTheTokenIsStillRevokedAndTheAnswerSaysTheFileStays) {
  hold_session();
  paths->fail_with("pas de dossier");
  provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
  const auto outcome = run(sign_out(app));
  ASSERT_FALSE(outcome.has_value());
  // Only the end of the text is compared, so whatever comes before file_kept_text is left open.
  EXPECT_TRUE(outcome.error().ends_with(file_kept_text)) << outcome.error();
  EXPECT_EQ(logout_requests(), 1u);
  EXPECT_FALSE(record().session.has_value());
}

}  // namespace
}  // namespace velmo::account_test
