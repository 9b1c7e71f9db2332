/*
 * Both functions here end in an error, never a value.
 */
#include "core/pending_command.h"

namespace velmo::core {

CommandAnswer PendingCommand::answer() const {
  return std::unexpected(refusal_ ? *refusal_ : std::string(not_yet_available_text));
}

// No argument is read, so no refusal is kept.
CommandAnswer pending_without_arguments(const CommandContext& context) { return PendingCommand(context).answer(); }

}  // namespace velmo::core
