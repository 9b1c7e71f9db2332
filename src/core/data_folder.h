// The application data folder: the one per-user folder that holds every state file. It is
// resolved through the path resolver placed in the App (platform::Paths) and created on
// every call, so callers never work with a folder that does not exist.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/app.h"
#include "platform/paths.h"

namespace velmo::core {

// The folder's path, or "Impossible de déterminer le dossier Velmo Remote : …" /
// "Impossible de créer le dossier Velmo Remote : …" with the resolver's or the system's text.
std::expected<std::filesystem::path, std::string> app_data_folder(const App& app);
std::expected<std::filesystem::path, std::string> app_data_folder(const platform::Paths& paths);

// Creates `folder` owner-only (0700) with its missing parents (0777, narrowed by the
// file-creation mask); an existing folder open to others is narrowed to its owner. The
// system's error when it cannot be made.
std::error_code create_private_folder(const std::filesystem::path& folder);

}  // namespace velmo::core
