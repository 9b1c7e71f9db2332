// The commands of the agent: device identity, enrolment, the runtime snapshot, local stop
// and pause, the role and the two video diagnostics (which this platform does not offer).
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::engine {

inline constexpr std::string_view development_role_refusal = "Le rôle client ne peut pas être modifié en production.";
inline constexpr std::string_view video_diagnostic_refusal = "Ce diagnostic vidéo est réservé à Mon Velmo pour Windows.";

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands, its hand-offs and its set-up steps to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::engine
