/*
 * Keeps launch at login as one bool that enable and disable set and is_enabled reads back, unless
 * a failure flag turns the call into an error text.
 */
#include "platform/fake/autostart.h"

#include "common/failure.h"

namespace velmo::platform {

std::expected<void, std::string> FakeAutostart::enable() {
  // Refused before the write, so the former state stays.
  if (fail_changes) return Failure("Démarrage automatique non enregistré.");
  enabled = true;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  if (fail_changes) return Failure("Démarrage automatique non retiré.");
  enabled = false;
  return {};
}

std::expected<bool, std::string> FakeAutostart::is_enabled() {
  if (fail_reads) return Failure("Démarrage automatique illisible.");
  return enabled;
}

}  // namespace velmo::platform
