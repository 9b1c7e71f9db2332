// The storage inventory of the storage screen: the mounted volumes (internal, external,
// network shares) and the folders that cloud-storage services sync into the home folder.
// Collected afresh for every call, off the runtime's workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "health/health_texts.h"
#include "technical/disks.h"

namespace velmo::health {

// "smbfs", "afpfs", "webdav", "nfs", "ftp", compared whole.
bool is_network_filesystem(std::string_view type);

// The cloud folders under `home`, in order: the services of "Library/CloudStorage" (the
// first 16 folder names in byte order), iCloud Drive, the older Dropbox folder, then the
// Linux clients' folders (linux_cloud_folders).
Json cloud_folders(const std::filesystem::path& home,
                   const std::optional<std::filesystem::path>& runtime_folder = std::nullopt);
// The folders of the same services' Linux clients, appended to `cloud`: OneDrive's
// client in home/OneDrive, Insync's Google Drive in home/Insync, and the drives the
// desktop's online accounts mount under runtime_folder/gvfs ($XDG_RUNTIME_DIR).
void linux_cloud_folders(const std::filesystem::path& home, const std::optional<std::filesystem::path>& runtime_folder,
                         Json& cloud);

// {internal, external, network, cloud, unknown, collectedAtMs}. Blocking.
Json storage_inventory(const std::vector<technical::MountedVolume>& volumes,
                       const std::optional<std::filesystem::path>& home, std::uint64_t collected_at_ms,
                       const std::optional<std::filesystem::path>& runtime_folder = std::nullopt);
Json scan_storage(const core::App& app);

asio::awaitable<core::CommandAnswer> dudadu_storage_inventory(const core::CommandContext& context);

}  // namespace velmo::health
