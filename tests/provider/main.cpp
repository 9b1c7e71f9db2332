// The local provider as a program, for the demo run and for tests of the real executable:
//   velmo-provider [--port N] [--pki DIR]
// prints "ready <origin>" once it listens and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "provider/demo_services.h"
#include "provider/provider.h"

namespace {

int usage() {
  std::cerr << "usage: velmo-provider [--port N] [--pki DIR]\n";
  return 2;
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
  const velmo::test::DemoServices demo(*provider);
  std::cout << "ready " << provider->origin() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  provider->stop();
  return 0;
}
