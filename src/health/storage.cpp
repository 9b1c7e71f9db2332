/*
 * Builds the storage inventory as one JSON object from the mounted volumes and the cloud folders
 * found on disk. The command hands scan_storage to the runtime's blocking call; the scan reads the
 * volumes, the home folder and the clock from the App and passes them to storage_inventory as
 * plain values. That function sorts the volumes into three lists and calls cloud_folders for the
 * fourth. Nothing is kept between calls.
 */
#include "health/storage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/failure.h"
#include "common/text.h"
#include "core/app_clock.h"
#include "core/runtime.h"
#include "health/health_texts.h"
#include "technical/system_commands.h"

namespace velmo::health {
namespace {

// Counts folders before their provider is known, so folders of unrecognised services use up places
// too.
constexpr std::size_t examined_cloud_names = 16;

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The order of the OneDrive tests matters: "OneDrive-Personal" and a bare "OneDrive" must match
// before the general prefix, which takes the rest, such as "OneDrive-Work", as the business
// service. The returned names do not point into `lower`, which ends with the call.
std::optional<std::string_view> cloud_provider(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  const std::string_view l = lower;
  if (l.starts_with("googledrive")) return "Google Drive";
  if (l.starts_with("onedrive-personal") || l == "onedrive") return "OneDrive";
  if (l.starts_with("onedrive")) return onedrive_business_name;
  if (l.starts_with("dropbox")) return "Dropbox";
  if (l.starts_with("box")) return "Box";
  return std::nullopt;
}

Json cloud_record(std::string_view provider, const std::filesystem::path& folder, std::string_view mode) {
  Json record = Json::object();
  record["provider"] = provider;
  record["letter"] = nullptr;
  // A folder name can hold bytes that are not valid UTF-8, which JSON text cannot carry, hence the
  // lossy conversion.
  record["folder"] = utf8_lossy(folder.native());
  record["mode"] = mode;
  return record;
}

Json partition_of(const technical::MountedVolume& volume) {
  Json partition = Json::object();
  partition["letter"] = volume.name;
  partition["label"] = nullptr;
  // Upper-cases a copy, ASCII letters only: "ext4" becomes "EXT4".
  std::string type = volume.file_system;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  partition["fileSystem"] = type;
  partition["totalBytes"] = volume.total_bytes;
  // Free space is capped at the size: 120 available of 100 total is reported as 100.
  partition["freeBytes"] = std::min(volume.available_bytes, volume.total_bytes);
  return partition;
}

}  // namespace

bool is_network_filesystem(std::string_view type) {
  constexpr std::array<std::string_view, 5> names = {"smbfs", "afpfs", "webdav", "nfs", "ftp"};
  return std::find(names.begin(), names.end(), type) != names.end();
}

Json cloud_folders(const std::filesystem::path& home, const std::vector<platform::CloudRoot>& system_roots) {
  Json cloud = Json::array();
  const auto storage = home / "Library/CloudStorage";
  std::vector<std::string> names;
  // A folder that cannot be opened just leaves `names` empty; the other sources below are still
  // looked at.
  if (DIR* listing = ::opendir(storage.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      // The name is copied because the next readdir may overwrite the entry that `raw` points
      // into.
      if (is_folder(storage / raw)) names.emplace_back(raw);  // a link to a folder counts
    }
    ::closedir(listing);
  }
  // readdir gives no fixed order, so sorting must come before the cut for the same folders to be
  // kept on each call.
  std::sort(names.begin(), names.end());
  if (names.size() > examined_cloud_names) names.resize(examined_cloud_names);
  bool dropbox_found = false;
  for (const auto& name : names) {
    auto provider = cloud_provider(utf8_lossy(name));
    if (!provider) continue;
    // Remembers a Dropbox listed here so that the older folder in the home is not reported as a
    // second one.
    dropbox_found = dropbox_found || *provider == "Dropbox";
    cloud.push_back(cloud_record(*provider, storage / name, on_demand_files_text));
  }
  const auto icloud = home / "Library/Mobile Documents/com~apple~CloudDocs";
  if (is_folder(icloud)) cloud.push_back(cloud_record("iCloud Drive", icloud, synced_by_icloud_text));
  const auto dropbox = home / "Dropbox";
  if (!dropbox_found && is_folder(dropbox)) {
    cloud.push_back(cloud_record("Dropbox", dropbox, synced_folder_text));
  }
  for (const auto& root : system_roots) {
    const bool synced = root.access == platform::CloudRoot::Access::Synced;
    cloud.push_back(
        cloud_record(root.provider, root.folder, synced ? synced_folder_text : desktop_on_demand_files_text));
  }
  return cloud;
}

Json storage_inventory(const std::vector<technical::MountedVolume>& volumes,
                       const std::optional<std::filesystem::path>& home, std::uint64_t collected_at_ms,
                       const std::vector<platform::CloudRoot>& system_roots) {
  Json internal = Json::array();
  Json external = Json::array();
  Json network = Json::array();
  std::uint32_t number = 0;
  for (const auto& volume : volumes) {
    // Network shares use up a number as well: a local volume, a share and another local volume
    // give disks 0 and 2.
    const std::uint32_t position = number++;
    if (is_network_filesystem(volume.file_system)) {
      Json share = Json::object();
      share["letter"] = volume.name;
      share["remote"] = nullptr;
      share["available"] = true;
      share["totalBytes"] = volume.total_bytes;
      share["freeBytes"] = std::min(volume.available_bytes, volume.total_bytes);
      network.push_back(std::move(share));
      continue;
    }
    // Internal takes both conditions, not removable and mounted at the root; a fixed disk mounted
    // at "/data" is listed as external. Normalising makes "/." compare equal to "/".
    const bool is_external = volume.removable || volume.mount_point.lexically_normal() != "/";
    Json disk = Json::object();
    disk["number"] = position;
    disk["model"] = nullptr;
    disk["bus"] = nullptr;
    const auto media = technical::disk_kind_text(volume.kind);
    disk["media"] = media ? Json(*media) : Json(nullptr);
    disk["external"] = is_external;
    disk["sizeBytes"] = volume.total_bytes;
    // Each volume becomes a disk of its own with exactly one partition, so disk and partition show
    // the same size.
    disk["partitions"] = Json::array({partition_of(volume)});
    (is_external ? external : internal).push_back(std::move(disk));
  }
  Json inventory = Json::object();
  inventory["internal"] = std::move(internal);
  inventory["external"] = std::move(external);
  inventory["network"] = std::move(network);
  // Without a home folder the list is empty and `system_roots` is not used, but the key is still
  // there.
  inventory["cloud"] = home ? cloud_folders(*home, system_roots) : Json::array();
  inventory["unknown"] = Json::array();
  inventory["collectedAtMs"] = collected_at_ms;
  return inventory;
}

Json scan_storage(const core::App& app) {
  const auto volumes = technical::list_disks(technical::disk_inventory_of(app));
  const platform::UserFolders& folders = technical::user_folders_of(app);
  const auto home = folders.home();
  return storage_inventory(volumes, home, core::now_ms(app),
                           home ? folders.cloud_roots() : std::vector<platform::CloudRoot>{});
}

asio::awaitable<core::CommandAnswer> dudadu_storage_inventory(const core::CommandContext& context) {
  const core::App& app = context.app;
  auto job = [&app] { return scan_storage(app); };
  // An exception that comes out of the awaited scan ends here as one fixed error text, without its
  // details.
  try {
    co_return co_await core::runtime_for(app).blocking(std::move(job));
  } catch (...) {
    co_return Failure(storage_unavailable_text);
  }
}

}  // namespace velmo::health
