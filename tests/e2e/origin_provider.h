// The local provider on the program's built-in origin, for the suites that run the account
// against the real engine or the real program. The test builds' origin port lies below the
// system's range of ephemeral ports, so no provider on a port of the system's choosing and
// no outgoing connection of a suite running beside can hold it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "e2e/harness.h"
#include "provider/provider.h"

namespace velmo::e2e {

// The provider serving the built-in origin, with that port's turn held for as long as it
// lives.
struct OriginProvider {
  std::string origin;
  std::unique_ptr<PortTurn> turn;
  std::unique_ptr<test::Provider> provider;
};
std::expected<OriginProvider, std::string> serve_built_in_origin();

// The built-in origin port's turn alone, for a suite that needs nothing to answer there (a
// sign-in that must fail) and must not reach another suite's provider instead.
std::unique_ptr<PortTurn> built_in_origin_turn();

}  // namespace velmo::e2e
