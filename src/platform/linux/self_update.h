// The self-update plugin of the Linux build: the release document and the archive come
// over libcurl with the built-in roots and no redirects, the signature is checked with the
// built-in minisign key, the archive (a gzip tarball of the installation's own folder) is
// extracted with libarchive into a folder beside the installation and swapped in when the
// installation holds only what its manifest lists, and the program restarts from the new
// installation with execv.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/self_update.h"

namespace velmo::platform {

struct LinuxSelfUpdateSettings {
  std::string public_key;  // base64 of a minisign public-key file; empty: every archive is refused
  std::string platform_key = "linux-x86_64";
  std::filesystem::path install_folder;  // the folder the running executable lives in
  std::string executable_name = "velmo-dudadu";
  std::string archive_folder = "velmo-dudadu";          // the one folder at the archive's top
  std::string manifest_name = "velmo-dudadu.manifest";  // inside the installation folder
  std::vector<std::string> restart_arguments;           // what follows the program's path on a restart
  std::uint64_t max_feed_bytes = 1024 * 1024;
  std::uint64_t max_archive_bytes = 134'217'728;
  // Replaces the process; answers the failure's text when it comes back. Tests put a
  // recorder here; by default every inherited descriptor is closed and execv runs.
  std::function<std::string(const std::filesystem::path& executable, const std::vector<std::string>& argv)> exec;
};

class LinuxSelfUpdate final : public SelfUpdate {
 public:
  explicit LinuxSelfUpdate(LinuxSelfUpdateSettings settings);

  std::expected<std::unique_ptr<Updater>, UpdateError> updater(const UpdaterOptions& options) override;
  std::expected<void, UpdateError> install(const UpdateOffer& offer, std::string_view archive) override;
  std::expected<void, UpdateError> restart() override;
  void remove_leftovers() override;

  const LinuxSelfUpdateSettings& settings() const { return settings_; }

 private:
  LinuxSelfUpdateSettings settings_;
};

// What follows the program's path when it restarts after an update: its own launch
// arguments without the program's path and without "--relaunch-after <pid>", which named a
// process that ended long ago (and whose number may since belong to another).
std::vector<std::string> update_restart_arguments(const std::vector<std::string>& launch_arguments);

// The default exec of LinuxSelfUpdateSettings.
std::string exec_program(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace velmo::platform
