/*
 * Reads the port out of the program's built-in origin and takes that port's turn, with a provider
 * listening there or with none.
 */
#include "e2e/origin_provider.h"

#include "common/url.h"
#include "core/server_origin.h"

namespace velmo::e2e {

std::expected<OriginProvider, std::string> serve_built_in_origin() {
  OriginProvider served;
  auto origin = core::server_origin();
  if (!origin) return std::unexpected("no built-in origin: " + origin.error());
  const auto url = parse_url(*origin);
  if (!url || !url->port) return std::unexpected("the built-in origin names no port: " + *origin);
  served.origin = *origin;
  // Taken before the provider starts, so another suite's provider is not still listening; members
  // are destroyed in reverse, so the provider goes before the turn.
  served.turn = std::make_unique<PortTurn>(*url->port);
  served.provider = test::Provider::start({.port = *url->port});
  if (!served.provider) return std::unexpected("the built-in origin's port is taken");
  return served;
}

std::unique_ptr<PortTurn> built_in_origin_turn() {
  const auto origin = core::server_origin();
  const auto url = origin ? parse_url(*origin) : std::nullopt;
  // Null means no turn is held, whether the origin is missing, unparsable or without a port.
  if (!url || !url->port) return nullptr;
  return std::make_unique<PortTurn>(*url->port);
}

}  // namespace velmo::e2e
