// Every route the demo run serves, on one provider: a plain answer at "/", the agent API
// with the demo's association code, the account whose user owns a client space of its own
// (so the portal opens after sign-in), the backup and speed-test routes and computer care.
// The demo program and the shell bench's signed-in runs use the same set.
#pragma once

#include <memory>

#include "provider/account_service.h"
#include "provider/agent_routes.h"
#include "provider/backup_routes.h"
#include "provider/care_routes.h"
#include "provider/provider.h"
#include "provider/speed_routes.h"

namespace velmo::test {

// The default account with a client space of which the user is the owner.
Json demo_profile();

struct DemoServices {
  explicit DemoServices(Provider& provider);

  std::shared_ptr<AgentApi> agents;
  AccountService account;
  BackupRoutes backup;
  SpeedRoutes speed;
  CareRoutes care;
};

}  // namespace velmo::test
