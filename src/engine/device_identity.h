// The command get_device_identity: the identifier of this computer kept in the data folder,
// its name and system, and what the agent of this build can do.
#pragma once

#include <string_view>

#include "core/app.h"
#include "core/command_table.h"

namespace velmo::engine {

inline constexpr std::string_view device_id_file_name = "device-id";

// {deviceId, deviceName, os, osVersion, architecture, appVersion, role, capabilities}. The
// identifier comes from "device-id" in the data folder, created ("VR-" + 32 upper-case
// hexadecimal digits) when the file is missing or blank.
core::CommandAnswer device_identity_answer(const core::App& app);

core::CommandAnswer get_device_identity(const core::CommandContext& context);

}  // namespace velmo::engine
