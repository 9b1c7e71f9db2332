/*
 * Binds the account's command names to their handlers and plugs them into start-up, together with
 * the session restore and the background task. The table has static storage, so the span that
 * commands() returns stays valid for the whole run.
 */
#include "auth/auth_commands.h"

#include <array>

#include "auth/association.h"
#include "auth/auth_snapshot.h"
#include "auth/refresh.h"
#include "auth/resource_proxy.h"
#include "auth/session_restore.h"
#include "auth/sign_in.h"
#include "auth/sign_out.h"
#include "auth/switch_space.h"

namespace velmo::auth {
namespace {

constexpr std::array<core::CommandSpec, 7> table = {{
    {"dudadu_auth_snapshot", dudadu_auth_snapshot},
    {"dudadu_begin_login", dudadu_begin_login},
    {"dudadu_refresh", dudadu_refresh},
    {"dudadu_logout", dudadu_logout},
    {"dudadu_api", dudadu_api},
    {"dudadu_associate", dudadu_associate},
    {"dudadu_switch_space", dudadu_switch_space},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  // `resume` is taken by value and moved on, so ownership of the callback passes to the restore.
  registry.setup_steps.restore_stored_session = [](const core::App& app, std::function<void()> resume) {
    restore_stored_session_off_main(app, std::move(resume));
  };
  registry.setup_steps.start_auth_background_task = start_auth_background_task;
}

}  // namespace velmo::auth
