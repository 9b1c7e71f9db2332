// The small system probes the rest of the program reuses: running a system program for
// its output, the computer's name and the memory figures. A probe that fails never says
// why (missing program, failure status, empty or unreadable output all give nothing);
// the caller picks its fallback or its own text. Stateless, callable from any thread;
// every call blocks its caller, so async code runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "platform/system_probe.h"
#include "platform/user_folders.h"

namespace velmo::core {
class App;
}

namespace velmo::technical {

using MemoryInfo = platform::MemoryFigures;

// Runs `program` (an absolute path) with `arguments`, no shell, within the runner's time
// limit. Answers its standard output decoded as UTF-8 (invalid sequences replaced) and
// trimmed of white space; nothing when it could not start, did not exit with status 0,
// ran past the limit or printed nothing but white space.
std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& arguments);
std::optional<std::string> run_command(const platform::CommandRunner& runner, const std::string& program,
                                       const std::vector<std::string>& arguments);

// The computer's name with control characters (U+0000..U+001F, U+007F..U+009F) dropped,
// at most 100 characters; nothing when the system gives none.
std::optional<std::string> computer_name();
std::optional<std::string> computer_name(const platform::SystemProbe& probe);

// The running system's name and release with control characters dropped, at most 100
// characters each; nothing when the system does not name itself.
std::optional<platform::RunningSystem> running_system(const platform::SystemProbe& probe);

// The hardware serial number without control characters and trimmed, at most 64
// characters; nothing when there is none or it is a placeholder (no letter or digit, only
// spaces/periods/zeros, "0", "n/a", "none", "unknown", "not available", "system serial
// number" in any case).
std::optional<std::string> serial_number(const platform::SystemProbe& probe);

// (installed bytes, available bytes), available never above installed.
std::optional<MemoryInfo> memory_info();
std::optional<MemoryInfo> memory_info(const platform::SystemProbe& probe);

// The services placed in the application handle, or this build's platform ones when
// none was placed (tests place fakes).
const platform::CommandRunner& command_runner_of(const core::App& app);
const platform::SystemProbe& system_probe_of(const core::App& app);
const platform::UserFolders& user_folders_of(const core::App& app);

}  // namespace velmo::technical
