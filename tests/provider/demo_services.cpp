/*
 * Assembles the full set of demo routes on one provider, then gives the account a profile whose
 * user owns an organization.
 */
#include "provider/demo_services.h"

#include <string>

namespace velmo::test {
namespace {

std::shared_ptr<AgentApi> demo_agents(Provider& provider) {
  provider.script("GET", "/", {.status = 200, .body = "velmo-provider", .content_type = "text/plain"});
  auto agents = AgentApi::install(provider);
  // The demo's association code (64 hexadecimal digits), accepted once.
  agents->add_code(std::string(64, 'a'));
  return agents;
}

}  // namespace

Json demo_profile() {
  Json profile = Json::object();
  profile["user"] = {{"id", "u-demo"}, {"name", "Camille Martin"}, {"email", "camille@example.test"}};
  profile["organization"] = {{"id", "o-demo"}, {"name", "Famille Martin"}, {"membershipRole", "OWNER"}};
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    profile[list] = Json::array();
  }
  profile["technician"] = {{"available", true}};
  return profile;
}

// Members are built in the order the struct declares them: `agents` must stay ahead of `care`,
// which receives it, or `care` would be handed a pointer not yet built.
DemoServices::DemoServices(Provider& provider)
    : agents(demo_agents(provider)),
      account(provider, provider.origin()),
      backup(provider),
      speed(provider),
      care(provider, agents) {
  account.set_profile(demo_profile());
}

}  // namespace velmo::test
