// The local provider as a program, for the demo run and for tests of the real executable:
//   velmo-provider [--port N] [--pki DIR]
// prints "ready <origin>" once it listens and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "provider/agent_routes.h"
#include "provider/account_service.h"
#include "provider/backup_routes.h"
#include "provider/care_routes.h"
#include "provider/provider.h"
#include "provider/speed_routes.h"

namespace {

int usage() {
  std::cerr << "usage: velmo-provider [--port N] [--pki DIR]\n";
  return 2;
}

// The default account with a client space of which the user is the owner.
velmo::Json demo_profile() {
  velmo::Json profile = velmo::Json::object();
  profile["user"] = {{"id", "u-demo"}, {"name", "Camille Martin"}, {"email", "camille@example.test"}};
  profile["organization"] = {{"id", "o-demo"}, {"name", "Famille Martin"}, {"membershipRole", "OWNER"}};
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    profile[list] = velmo::Json::array();
  }
  profile["technician"] = {{"available", true}};
  return profile;
}

}  // namespace

int main(int argc, char** argv) {
  velmo::test::ProviderOptions options;
  options.port = 29300;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--pki" && i + 1 < argc) {
      options.pki_dir = argv[++i];
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto provider = velmo::test::Provider::start(options);
  if (!provider) {
    std::cerr << "velmo-provider: cannot listen on 127.0.0.1:" << options.port << " with the certificate in "
              << options.pki_dir << "\n";
    return 1;
  }
  provider->script("GET", "/", {.status = 200, .body = "velmo-provider", .content_type = "text/plain"});
  // The demo's association code (64 hexadecimal digits), accepted once.
  const auto agents = velmo::test::AgentApi::install(*provider);
  agents->add_code(std::string(64, 'a'));
  velmo::test::AccountService account(*provider, provider->origin());
  // The demo's account has a client space of its own, so the portal opens after sign-in.
  account.set_profile(demo_profile());
  const velmo::test::BackupRoutes backup_routes(*provider);
  const velmo::test::SpeedRoutes speed_routes(*provider);
  velmo::test::CareRoutes care(*provider, agents);
  std::cout << "ready " << provider->origin() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  provider->stop();
  return 0;
}
