// The commands the page may call: name and body (whose form is the kind). Each module
// keeps the table of its own commands (<module>/<module>_commands.h); start-up merges
// them into the one table of 51, in the fixed order of command_names(), and places it in
// the App, where the dispatcher reads it.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "core/app.h"

namespace velmo::core {

enum class CommandKind {
  Sync,   // runs at once on the thread that delivered the call (the main thread)
  Async,  // runs as a coroutine on the async runtime
};

using CommandAnswer = std::expected<Json, std::string>;

// What a body gets: the App, the call's name, arguments and calling window. An async body
// may keep the reference for its whole run: the dispatcher's coroutine owns the call.
struct CommandContext {
  const App& app;
  std::string_view name;
  const Json& args;
  std::string_view window_label;
};

// A body reads its own arguments (core/arguments.h) and gives the one answer. A sync body
// stays short (the main loop waits for it); an async body awaits its blocking work on the
// runtime's lanes (core/runtime.h) and never blocks a worker.
using SyncBody = CommandAnswer (*)(const CommandContext& context);
using AsyncBody = asio::awaitable<CommandAnswer> (*)(const CommandContext& context);

// One of the two forms; the form decides the command's kind.
class CommandBody {
 public:
  constexpr CommandBody() = default;
  constexpr CommandBody(std::nullptr_t) {}
  constexpr CommandBody(SyncBody body) : sync_(body) {}
  constexpr CommandBody(AsyncBody body) : async_(body) {}
  // A lambda without captures, of either form.
  template <class F>
  requires(!std::is_pointer_v<F> &&
           (std::is_convertible_v<F, SyncBody> || std::is_convertible_v<F, AsyncBody>)) constexpr CommandBody(F body) {
    if constexpr (std::is_convertible_v<F, SyncBody>) {
      sync_ = body;
    } else {
      async_ = body;
    }
  }

  constexpr CommandKind kind() const { return async_ != nullptr ? CommandKind::Async : CommandKind::Sync; }
  constexpr SyncBody sync() const { return sync_; }
  constexpr AsyncBody async() const { return async_; }
  constexpr bool operator==(std::nullptr_t) const { return sync_ == nullptr && async_ == nullptr; }

 private:
  SyncBody sync_ = nullptr;
  AsyncBody async_ = nullptr;
};

struct CommandSpec {
  std::string_view name;
  CommandBody body;
  constexpr CommandKind kind() const { return body.kind(); }
};

inline constexpr std::size_t command_count = 51;

// The 51 names in their fixed order (the order of the merged table).
std::span<const std::string_view> command_names();

// The merged table, placed in the App by start-up.
class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {}
  std::span<const CommandSpec> commands() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;
};

// The modules' tables as one table of the 51 in their fixed order. Refused, with a text
// naming the command: a name that is not one of the 51, a name given twice, a command no
// table gives, an entry without a body.
std::expected<CommandTable, std::string> merge_command_tables(std::span<const std::span<const CommandSpec>> tables);

// The entry bearing exactly `name` (byte for byte), or null.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

}  // namespace velmo::core
