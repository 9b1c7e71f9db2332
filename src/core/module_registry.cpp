#include "core/module_registry.h"

#include <memory>

namespace velmo::core {

std::expected<void, std::string> place_modules(App& app, const ModuleRegistry& registry) {
  auto table = merge_command_tables(registry.command_tables);
  if (!table) return std::unexpected(table.error());
  app.provide<const CommandTable>(std::make_shared<const CommandTable>(std::move(*table)));
  app.provide<const Handoffs>(std::make_shared<const Handoffs>(registry.handoffs));
  app.provide<const SetupSteps>(std::make_shared<const SetupSteps>(registry.setup_steps));
  return {};
}

}  // namespace velmo::core
