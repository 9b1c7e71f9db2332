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
#include "platform/user_folders.h"
#include "technical/disks.h"

namespace velmo::health {

// "smbfs", "afpfs", "webdav", "nfs", "ftp", compared whole.
bool is_network_filesystem(std::string_view type);

// The cloud folders under `home`, in order: the services of "Library/CloudStorage" (the
// first 16 folder names in byte order), iCloud Drive, the older Dropbox folder, then the
// system's own cloud roots (platform::UserFolders::cloud_roots).
Json cloud_folders(const std::filesystem::path& home, const std::vector<platform::CloudRoot>& system_roots = {});

// {internal, external, network, cloud, unknown, collectedAtMs}. Blocking.
Json storage_inventory(const std::vector<technical::MountedVolume>& volumes,
                       const std::optional<std::filesystem::path>& home, std::uint64_t collected_at_ms,
                       const std::vector<platform::CloudRoot>& system_roots = {});
// The inventory of the system's volumes and of the user's folders
// (technical::user_folders_of). Blocking.
Json scan_storage(const core::App& app);

asio::awaitable<core::CommandAnswer> dudadu_storage_inventory(const core::CommandContext& context);

}  // namespace velmo::health
