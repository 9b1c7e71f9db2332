// A start that cannot go on, ended as the framework ends one: the message is written to the
// crash log (as a panic at `where`) and to the standard error stream, then the process ends
// with code 101, through the App's process service when there is one.
#pragma once

#include <source_location>
#include <string_view>

#include "core/app.h"

namespace velmo::core {

[[noreturn]] void fail_start(const App* app, std::string_view message,
                             std::source_location where = std::source_location::current());

}  // namespace velmo::core
