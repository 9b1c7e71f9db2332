#include "platform/fake/autostart.h"

namespace velmo::platform {

std::expected<void, std::string> FakeAutostart::enable() {
  if (fail_changes) return std::unexpected(std::string("Démarrage automatique non enregistré."));
  enabled = true;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  if (fail_changes) return std::unexpected(std::string("Démarrage automatique non retiré."));
  enabled = false;
  return {};
}

std::expected<bool, std::string> FakeAutostart::is_enabled() {
  if (fail_reads) return std::unexpected(std::string("Démarrage automatique illisible."));
  return enabled;
}

}  // namespace velmo::platform
