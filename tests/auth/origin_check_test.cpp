// The sign-in's origin check, made through the agent's link: this build's origin only, by
// the rule until the agent places its own check.
#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/agent_link.h"
#include "core/server_origin.h"

namespace velmo::account_test {
namespace {

using OriginCheckTest = AccountFixture;

TEST_F(OriginCheckTest, OnlyThisBuildsOriginPasses) {
  const std::string own = *core::server_origin();
  EXPECT_TRUE(auth::check_enrollment_origin(app, own));
  for (const std::string& other :
       {own + "/", std::string("https://mon.velmo.fr"), std::string("http://127.0.0.1:29300"), std::string("")}) {
    EXPECT_EQ(auth::check_enrollment_origin(app, other), std::unexpected(std::string(auth::foreign_environment_text)))
        << other;
  }
}

TEST_F(OriginCheckTest, TheAgentsOwnCheckIsAskedOnceItIsPlaced) {
  std::vector<std::string> asked;
  core::change_handoffs(app, [&](core::Handoffs& h) {
    h.check_enrollment_origin = [&](const core::App&, std::string_view origin) -> std::expected<void, std::string> {
      asked.emplace_back(origin);
      return std::unexpected(std::string("refusé"));
    };
  });
  EXPECT_EQ(auth::check_enrollment_origin(app, *core::server_origin()), std::unexpected(std::string("refusé")));
  EXPECT_EQ(asked, std::vector<std::string>{*core::server_origin()});
}

}  // namespace
}  // namespace velmo::account_test
