// The error an operation answering std::expected<T, std::string> returns: its text, the
// French one where a user reads it. One name for it across the program.
#pragma once

#include <expected>
#include <string>

namespace velmo {

using Failure = std::unexpected<std::string>;

}  // namespace velmo
