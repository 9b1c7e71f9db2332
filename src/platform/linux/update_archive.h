// The update archive on disk: a gzip tarball of the installation folder, extracted into a
// staging folder beside the installation and then swapped in with one rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
// installation is then removed. On failure `installed` is as it was.
std::expected<void, std::string> swap_installation(const std::filesystem::path& staged,
                                                   const std::filesystem::path& installed);

}  // namespace velmo::platform
