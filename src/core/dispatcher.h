// The command dispatcher: matches a call's name against the command table, runs a
// synchronous command at once on the calling (main) thread and moves an asynchronous one
// into a task on the async runtime. It keeps no state and takes no lock.
//
// Every call it takes gets exactly one answer: a body that throws answers "Erreur
// interne." (after the panic is written to the crash log), and a call whose task is
// dropped before it runs (the runtime stopped) answers the same.
#pragma once

#include <span>
#include <string_view>

#include "core/app.h"
#include "core/command_table.h"
#include "platform/web_view.h"
#include "core/core_texts.h"

namespace velmo::core {

// True when the name is in the table (the call is answered, or its task will answer it);
// false when it is not (the call is left untouched for the framework's own refusal). The
// first form reads the merged table that start-up placed in the App.
bool dispatch_command(const App& app, platform::CommandCall&& call);
bool dispatch_command(const App& app, std::span<const CommandSpec> table, platform::CommandCall&& call);

// The handler start-up registers with the web-view layer.
platform::CommandHandler invoke_handler(const App& app);

}  // namespace velmo::core
