/*
 * Merges and checks everything first, then places three shared read-only copies in the App, so
 * later changes to the registry's hand-offs or steps reach no reader.
 */
#include "core/module_registry.h"

#include <memory>

namespace velmo::core {

std::expected<void, std::string> place_modules(App& app, const ModuleRegistry& registry) {
  auto table = merge_command_tables(registry.command_tables);
  if (!table) return std::unexpected(table.error());
  if (const auto empty = unfilled_handoffs(registry.handoffs); !empty.empty()) {
    return std::unexpected("hand-off `" + std::string(empty.front()) + "` is not filled");
  }
  if (const auto empty = unfilled_setup_steps(registry.setup_steps); !empty.empty()) {
    return std::unexpected("set-up step `" + std::string(empty.front()) + "` is not filled");
  }
  // A new check belongs above this line, because from here on `app` is already changed.
  app.provide<const CommandTable>(std::make_shared<const CommandTable>(std::move(*table)));
  app.provide<const Handoffs>(std::make_shared<const Handoffs>(registry.handoffs));
  app.provide<const SetupSteps>(std::make_shared<const SetupSteps>(registry.setup_steps));
  return {};
}

}  // namespace velmo::core
