// Device association and the account's background cycle: what the association sends and
// refuses, the automatic attempt's tests and its six-hour spacing on a fake clock.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/agent_link.h"
#include "auth/association.h"
#include "core/diagnostics.h"

namespace velmo::account_test {
namespace {

using namespace auth;
using namespace std::chrono_literals;

// The name has two limits. A hundred n's stop at 80 characters, 89 bytes with the prefix. The
// two-byte letters meet the 100-byte total first: 91 bytes remain after the prefix, room for 45
// letters, so the id ends at 99 bytes and not in the middle of a letter.
TEST(AutoEquipmentIdTest, TheNameIsCleanedAndCutOnACharacterBoundary) {
  EXPECT_EQ(auto_equipment_id(std::nullopt), "auto-mac:Mac");
  // Control characters are dropped, not replaced by spaces. The space after \x7f also ends the
  // escape, which would swallow a following hex digit.
  EXPECT_EQ(auto_equipment_id("Bureau\x01\x7f de Léa"), "auto-mac:Bureau de Léa");
  EXPECT_EQ(auto_equipment_id(std::string(100, 'n')), "auto-mac:" + std::string(80, 'n'));
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "é";  // 160 bytes
  const std::string id = auto_equipment_id(wide);
  EXPECT_LE(id.size(), 100u);
  EXPECT_EQ(id.size(), 99u) << "45 whole characters after the 9-byte prefix";
  EXPECT_TRUE(id.ends_with("é"));
}

// Replaces the agent with two hooks over one field: enrolling stores a state in enrolled, and
// reading returns it, so a successful association is visible to the next call. The mutex covers
// both hooks; the tests read codes once the call has returned.
class AssociationTest : public AccountFixture {
 protected:
  AssociationTest() {
    hold_session();
    provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(valid_profile())});
    core::change_handoffs(app, [this](core::Handoffs& h) {
      h.read_enrollment = [this](const core::App&) {
        std::lock_guard lock(mutex);
        return std::expected<std::optional<core::EnrollmentState>, std::string>(enrolled);
      };
      h.enroll_agent = [this](const core::App&, const std::string& base, const std::string& code,
                              std::optional<std::string>) -> std::expected<core::EnrollmentState, std::string> {
        std::lock_guard lock(mutex);
        codes.push_back(code);
        enrolled = core::EnrollmentState{"dev-1", base, "pk"};
        return *enrolled;
      };
    });
  }
  std::expected<void, std::string> associate(std::string id) { return run(associate_device(app, std::move(id))); }
  void code_answer(int status, std::string body) {
    provider->script("POST", "/api/desktop/v1/device/enrollment", {.status = status, .body = std::move(body)});
  }
  // Counts over all the requests the provider has received, so a test with several rounds compares
  // the count before and after.
  std::size_t association_requests() const {
    std::size_t count = 0;
    for (const auto& request : provider->requests()) count += request.path == "/api/desktop/v1/device/enrollment";
    return count;
  }

  std::mutex mutex;
  std::optional<core::EnrollmentState> enrolled;
  std::vector<std::string> codes;
};

TEST_F(AssociationTest, TheCodeGoesToTheEnrolmentAndTheProfileIsRefreshed) {
  code_answer(200, R"({"enrollmentToken":"one-time"})");
  // A hundred bytes is the longest identifier accepted; the next test has 101 refused.
  ASSERT_TRUE(associate(std::string(100, 'e')).has_value());
  EXPECT_EQ(codes, std::vector<std::string>{"one-time"});
  const auto requests = provider->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"equipmentId":")" + std::string(100, 'e') + "\"}");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(token_a));
  EXPECT_FALSE(requests[0].header("x-velmo-space").has_value());
  EXPECT_EQ(requests.back().path, "/api/desktop/v1/bootstrap");
  EXPECT_TRUE(record().connected);
  // The first call filled enrolled, so this one is refused although the provider would still hand
  // out a code.
  EXPECT_EQ(associate("e").error(),
            "Cet ordinateur est déjà associé à Velmo. Sa révocation doit précéder tout changement.");
}

TEST_F(AssociationTest, RefusalsHaveTheirTextsAndLeaveTheComputerAsItWas) {
  EXPECT_EQ(associate("").error(), "Choisissez un équipement disponible.");
  EXPECT_EQ(associate(std::string(101, 'e')).error(), "Choisissez un équipement disponible.");
  // Valid JSON of the wrong shape, whether a number for the token or an array, is told apart from
  // a body that is not JSON at all.
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {401, "{}", "Le responsable de cet espace doit autoriser un équipement disponible."},
      {200, R"({"enrollmentToken":5})", "Autorisation incorrecte."},
      {200, "[]", "Autorisation incorrecte."},
      {200, "pas du JSON", "Réponse Velmo incorrecte."},
  };
  for (const auto& c : cases) {
    code_answer(c.status, c.body);
    EXPECT_EQ(associate("e").error(), c.text) << c.body;
  }
  EXPECT_TRUE(record().signed_in) << "a 401 here signs nobody out";
  // No refusal got as far as the enrolment hook, which would have recorded its code here.
  EXPECT_TRUE(codes.empty());
  hold_session(0);
  EXPECT_EQ(associate("e").error(), "Connectez-vous avec Velmo ID.");
}

// The provider's handler raises the generation while the request is in flight, so the answer
// arrives for a session that is no longer current. Its token is well formed and the status is a
// success; only the changed generation can stop it.
TEST_F(AssociationTest, ASignOutDuringTheRequestStopsBeforeTheEnrolment) {
  provider->route("POST", "/api/desktop/v1/device/enrollment",
                  [this](const httplib::Request&, httplib::Response& response) {
                    auth_state(app).lock()->generation += 1;
                    response.set_content(R"({"enrollmentToken":"late"})", "application/json");
                  });
  EXPECT_EQ(associate("e").error(), "Connexion interrompue.");
  EXPECT_TRUE(codes.empty());
}

// Cycles share memory, which carries the time of the last attempt from one to the next; assigning
// {} makes the next cycle behave like the first.
class BackgroundCycleTest : public AssociationTest {
 protected:
  void profile_is(Json profile) {
    provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(profile)});
  }
  std::chrono::seconds cycle() { return run(auth_background_cycle(app, memory)); }
  // Keeps only the association events, in the order recorded, so other diagnostics cannot disturb
  // the comparison.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> found;
    auto records = app.get<core::Diagnostics>().records.lock();
    for (const auto& record : *records) {
      if (record.event == "DEVICE_AUTO_ASSOCIATION") found.emplace_back(record.outcome);
    }
    return found;
  }
  AutoAssociation memory;
};

// The scope is compared with case, so "admin" counts as outside ADMIN. A null space leaves
// activeSpace as valid_profile made it.
TEST_F(BackgroundCycleTest, AnOrganisationProfileOutsideAdminTriesOnce) {
  const struct {
    Json space;
    bool attempt;
  } cases[] = {
      {Json{{"scope", "ADMIN"}}, false},
      {Json{{"scope", "admin"}}, true},
      {Json(nullptr), true},
  };
  for (const auto& c : cases) {
    // Without this reset the attempt of the second case would hold back the third through the
    // six-hour spacing.
    memory = {};
    const std::size_t before = association_requests();
    Json profile = valid_profile();
    profile["organization"] = Json{{"id", "o1"}};
    if (!c.space.is_null()) profile["activeSpace"] = c.space;
    profile_is(profile);
    // A refusal leaves the computer unassociated, so the next case is still free to try.
    code_answer(403, "{}");
    EXPECT_EQ(cycle(), 45s);
    EXPECT_EQ(association_requests() - before, c.attempt ? 1u : 0u) << c.space.dump();
  }
  Json no_organization = valid_profile();
  no_organization["organization"] = nullptr;
  profile_is(no_organization);
  // With fresh memory, the missing organisation is the only thing left to prevent an attempt.
  memory = {};
  const std::size_t before = association_requests();
  cycle();
  EXPECT_EQ(association_requests(), before);
}

// An empty organisation object is enough to qualify. Five cycles add 225 seconds and no request,
// then the clock is set by the recorded attempt itself: 21,599 seconds after it nothing is sent,
// and at 21,600 the second attempt goes out, so the limit is inclusive.
TEST_F(BackgroundCycleTest, AFailedAttemptWaitsSixHoursAcrossCycles) {
  Json profile = valid_profile();
  profile["organization"] = Json::object();
  profile_is(profile);
  code_answer(403, "{}");
  cycle();
  EXPECT_EQ(association_requests(), 1u);
  for (int i = 0; i < 5; ++i) {
    clock->advance(45s);
    cycle();
  }
  // Seconds are turned into the milliseconds the clock takes. Starting from the stored time keeps
  // the boundary exact, whatever the earlier cycles added.
  clock->set_wall_ms((memory.last_attempt_secs + 21'599) * 1000);
  hold_session();
  cycle();
  EXPECT_EQ(association_requests(), 1u) << "one second short of six hours";
  clock->advance(1s);
  hold_session();
  cycle();
  EXPECT_EQ(association_requests(), 2u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"FAILED", "FAILED"}));
  // From here the attempt succeeds and fills enrolled, so after six more hours it is the
  // association, not the spacing, that keeps the count at three.
  code_answer(200, R"({"enrollmentToken":"ok"})");
  clock->advance(std::chrono::seconds(21'600));
  hold_session();
  cycle();
  EXPECT_EQ(outcomes().back(), "DONE");
  EXPECT_EQ(association_requests(), 3u);
  clock->advance(std::chrono::seconds(21'600));
  hold_session();
  cycle();
  EXPECT_EQ(association_requests(), 3u) << "enrolled: no more attempts";
}

// A failed bootstrap while signed in shortens the pause to 10 seconds; signed out, it is the same
// 45 seconds as in the organisation test above.
TEST_F(BackgroundCycleTest, ThePauseFollowsTheConnection) {
  provider->script("GET", "/api/desktop/v1/bootstrap", {.status = 503});
  EXPECT_EQ(cycle(), 10s) << "signed in, not connected";
  auth_state(app).lock()->session.reset();
  auth_state(app).lock()->signed_in = false;
  EXPECT_EQ(cycle(), 45s) << "signed out";
}

}  // namespace
}  // namespace velmo::account_test
