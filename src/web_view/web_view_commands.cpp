/*
 * Binds the names the page calls to the portal view's functions and registers them, together with
 * the hook that clears the web session.
 */
#include "web_view/web_view_commands.h"

#include <array>

#include "web_view/portal_entry.h"
#include "web_view/portal_view.h"

namespace velmo::web_view {
namespace {

constexpr std::array<core::CommandSpec, 6> table = {{
    {"dudadu_web_open", dudadu_web_open},
    {"dudadu_web_reconnect", dudadu_web_reconnect},
    {"dudadu_web_bounds", dudadu_web_bounds},
    {"dudadu_web_hide", dudadu_web_hide},
    {"dudadu_web_show", dudadu_web_show},
    {"dudadu_web_action", dudadu_web_action},
}};

}  // namespace

// The span points into a constant table with static storage, so the registry may keep it.
std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.forget_web_session = forget_web_session;
}

}  // namespace velmo::web_view
