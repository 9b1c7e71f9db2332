// The update archive on disk: a gzip tarball holding one folder, the installation, with
// the manifest of what it installs. It is extracted into a staging folder beside the
// installation and then swapped in with one rename, once the installed folder has shown
// that it holds only what its own manifest lists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmo::platform {

struct ArchiveLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_unpacked_bytes = 2ULL * 1024 * 1024 * 1024;
};

// Extracts the gzip tarball `archive` into `staging`, an existing empty folder. Refuses
// absolute paths, ".." components, links that point outside the staging folder, device
// files, pipes and sockets, and archives beyond `limits`; permissions keep their owner and
// read/execute bits only (no set-id, no write for others). The error is technical; what
// was extracted before it stays in `staging` for the caller to remove.
std::expected<void, std::string> extract_update_archive(std::string_view archive, const std::filesystem::path& staging,
                                                        const ArchiveLimits& limits = {});

// The staging folder of an installation "<parent>/<name>" is "<parent>/.<name>.update-"
// and six random characters; the previous installation, while moved aside, the same name
// followed by ".previous".
inline constexpr std::string_view staging_infix = ".update-";

// A staging folder beside `installed` (same parent, so a rename can swap them), with the
// installation's permissions.
std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& installed);

// Puts `staged` in place of `installed` with one atomic exchange of the two names (or, where
// the file system cannot exchange, two renames undone on failure); the previous
// installation is then removed. `confirm`, when given, runs once the staged files are on
// disk, just before the exchange: its error stops the swap. On failure `installed` is as
// it was.
std::expected<void, std::string> swap_installation(
    const std::filesystem::path& staged, const std::filesystem::path& installed,
    const std::function<std::expected<void, std::string>()>& confirm = {});

// The manifest: a text file inside the installation folder that the release writes. Its
// first line is `manifest_first_line`; every other line names one entry the release
// installed, relative to the folder, a folder's name ending with "/". It does not name
// itself.
inline constexpr std::string_view manifest_first_line = "velmo-dudadu-manifest 1";
inline constexpr std::uint64_t manifest_max_bytes = 1024 * 1024;

// The entries a manifest lists; nothing when the text is not a manifest (another first
// line, an empty, absolute or ".." entry, a control character, a name given twice).
std::optional<std::set<std::string>> read_manifest(std::string_view text);

enum class LayoutFault { NoManifest, DamagedManifest, ForeignEntries };
struct LayoutError {
  LayoutFault fault = LayoutFault::ForeignEntries;
  std::string detail;  // technical: which entry, which call
};

// `folder` holds only what its manifest `manifest_name` lists (entries it lists may be
// missing). Links are not followed; a part of the folder that cannot be read counts as
// foreign, since nothing can tell it is not the user's.
std::expected<void, LayoutError> check_installed_layout(const std::filesystem::path& folder,
                                                        std::string_view manifest_name);

}  // namespace velmo::platform
