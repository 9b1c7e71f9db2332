// Stand-ins for commands whose feature this build does not carry yet. A stand-in reads
// its arguments exactly as the real command will, in the order the command declares
// them, and keeps the first refusal: a malformed call is refused as the real command will
// refuse it; a well-formed one answers not_yet_available_text. Each module keeps the
// stand-ins of its own commands until it builds them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/arguments.h"
#include "core/command_table.h"

namespace velmo::core {

class PendingCommand {
 public:
  explicit PendingCommand(const CommandContext& context) : args_(context.name, context.args) {}

  PendingCommand& text(std::string_view key) { return keep(args_.text(key)); }
  PendingCommand& optional_text(std::string_view key) { return keep(args_.optional_text(key)); }
  PendingCommand& boolean(std::string_view key) { return keep(args_.boolean(key)); }
  PendingCommand& optional_u32(std::string_view key) { return keep(args_.optional_u32(key)); }
  PendingCommand& optional_json(std::string_view key) { return keep(args_.optional_json(key)); }
  PendingCommand& text_list(std::string_view key) { return keep(args_.text_list(key)); }
  // A record argument, read by the record's own reader (see Arguments::record).
  template <class T, class Reader>
  PendingCommand& record(std::string_view key, Reader reader) {
    return keep(args_.record<T>(key, reader));
  }

  CommandAnswer answer() const;

 private:
  template <class T>
  PendingCommand& keep(const std::expected<T, std::string>& read) {
    if (!refusal_ && !read) refusal_ = read.error();
    return *this;
  }

  Arguments args_;
  std::optional<std::string> refusal_;
};

// The stand-in of a command without arguments.
CommandAnswer pending_without_arguments(const CommandContext& context);

// An async stand-in: the same reading and answer as `Read`, as a coroutine.
template <SyncBody Read>
asio::awaitable<CommandAnswer> pending_async(const CommandContext& context) {
  co_return Read(context);
}

}  // namespace velmo::core
