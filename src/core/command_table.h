// The fixed table of the commands the page may call: name, kind and body.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app.h"

namespace velmo::core {

enum class CommandKind {
  Sync,   // runs at once on the thread that delivered the call (the main thread)
  Async,  // runs as a task on the async runtime
};

using CommandAnswer = std::expected<Json, std::string>;

// What a body gets: the App, the call's name, arguments and calling window.
struct CommandContext {
  const App& app;
  std::string_view name;
  const Json& args;
  std::string_view window_label;
};

// A body reads its own arguments (core/arguments.h) and gives the one answer.
using CommandBody = CommandAnswer (*)(const CommandContext& context);

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandBody body;
};

inline constexpr std::size_t command_count = 51;

// The answer of commands whose feature this build does not carry yet.
inline constexpr std::string_view not_yet_available_text = "Cette fonction n’est pas encore disponible.";

// The 51 commands.
std::span<const CommandSpec> command_table();

// The entry bearing exactly `name` (byte for byte), or null.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

}  // namespace velmo::core
