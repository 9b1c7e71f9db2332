// The update module's commands and the hand-offs that core calls through its seam.
//
// Hand-offs (plain functions; start-up wires them):
//   start_update_check(app)               the status-bar menu's "Vérifier les mises à jour"
//   relaunch_record_says_hidden(app)      the hidden start after an update (relaunch_record.h)
//   start_update_task(app, inputs)        the set-up hook's "start the automatic updates"
//   post_update_installed_notice(app, p)  "Mon Velmo est à jour" (the task posts it itself)
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"
#include "updates/relaunch_record.h"
#include "updates/update_task.h"

namespace velmo::updates {

// Synchronous (main thread): the installation's refusal, or null once it has started.
core::CommandAnswer dudadu_update_install(const core::CommandContext& context);

// Asynchronous: one check; the snapshot at its end or a French text. Reads only
// `context.app`, when it starts.
asio::awaitable<core::CommandAnswer> dudadu_update_check(const core::CommandContext& context);

using SyncCommandBody = core::CommandAnswer (*)(const core::CommandContext&);
using AsyncCommandBody = asio::awaitable<core::CommandAnswer> (*)(const core::CommandContext&);

struct UpdatesCommand {
  std::string_view name;
  core::CommandKind kind;
  std::variant<SyncCommandBody, AsyncCommandBody> body;
};

// dudadu_update_snapshot, dudadu_update_check, dudadu_update_install, in the table's order.
std::span<const UpdatesCommand> updates_commands();

// Starts a check on the App's runtime; its answer is not used.
void start_update_check(const core::App& app);

}  // namespace velmo::updates
