/*
 * Finds the user's folders from the environment, the account database and the disk.
 * LinuxUserFolders settles the home folder first, because the other two lookups start from it, and
 * passes it to free functions that work on what they are given: user_dirs_entry on text,
 * cloud_roots_in on two folders. The results are not cached, so a later call sees a changed
 * environment or disk. A lookup that fails gives nothing, without a reason.
 */
#include "platform/linux/user_folders.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/files.h"

namespace velmo::platform {
namespace {

// A listing of a mount folder is cut short: a desktop with more accounts than this is
// not worth a longer walk.
constexpr std::size_t examined_mounts = 16;

// Taking off "\r" as well lets a file with CRLF line ends parse.
std::string_view trim_ascii_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The error_code form makes a missing or unreadable path plain false instead of an exception.
bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::optional<std::filesystem::path> runtime_folder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> LinuxUserFolders::home() const {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  // sysconf gives -1 when the system names no limit; the buffer then gets 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // An account that does not exist is no error to getpwuid_r: it returns 0 and leaves `found`
  // null. On success pw_dir points into `buffer`, so the path is copied out before the buffer
  // goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> LinuxUserFolders::named_folder(StandardFolder folder) const {
  const auto home_folder = home();
  if (!home_folder) return std::nullopt;
  auto text = read_file_capped(user_dirs_file(*home_folder), 65'536);
  if (!text) return std::nullopt;
  return user_dirs_entry(*text, user_dirs_variable(folder), *home_folder);
}

std::vector<CloudRoot> LinuxUserFolders::cloud_roots() const {
  const auto home_folder = home();
  if (!home_folder) return {};
  return cloud_roots_in(*home_folder, runtime_folder());
}

std::string_view user_dirs_variable(StandardFolder folder) {
  switch (folder) {
    case StandardFolder::Documents:
      return "XDG_DOCUMENTS_DIR";
    case StandardFolder::Desktop:
      return "XDG_DESKTOP_DIR";
    case StandardFolder::Pictures:
      return "XDG_PICTURES_DIR";
    case StandardFolder::Videos:
      return "XDG_VIDEOS_DIR";
    case StandardFolder::Music:
      return "XDG_MUSIC_DIR";
    // The desktop's name is singular here, unlike the enumerator.
    case StandardFolder::Downloads:
      return "XDG_DOWNLOAD_DIR";
  }
  return {};
}

std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view variable,
                                                     const std::filesystem::path& home) {
  // Overwritten by each later line that parses; a malformed later line leaves the earlier value
  // standing.
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim_ascii_blanks(text.substr(0, end));
    // A last line without a newline takes the whole rest, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with(variable)) continue;
    line = trim_ascii_blanks(line.substr(variable.size()));
    // The prefix test alone would also accept a longer name: for XDG_MUSIC_DIR, the line
    // XDG_MUSIC_DIR_OLD="..." leaves "_OLD=..." and is dropped here.
    if (!line.starts_with('=')) continue;
    line = trim_ascii_blanks(line.substr(1));
    // The value is one double-quoted text in which a backslash takes the next byte as it is.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string value;
    bool valid = true;
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
      if (line[i] == '\\') {
        // The next byte would be the closing quote, so the text never ends: in "a\" with its
        // quotes, four bytes, the backslash is at 2 and 2 + 2 reaches the size.
        if (i + 2 >= line.size()) {
          valid = false;
          break;
        }
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        // A bare quote inside means more than one quoted text, as in "a" "b".
        valid = false;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    if (!valid) continue;
    // "$HOME" at the start, or an absolute path; nothing else is expanded.
    if (value == "$HOME" || value.compare(0, 6, "$HOME/") == 0) {
      // "$HOME//Music" leaves "//Music" and then "Music", giving home/Music. With a slash left in
      // front, the rest would be absolute and replace `home` in the join.
      std::string rest = value.substr(5);
      while (rest.starts_with('/')) rest.erase(0, 1);
      found = rest.empty() ? home : home / rest;
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "user-dirs.dirs";
  }
  return home / ".config" / "user-dirs.dirs";
}

std::vector<CloudRoot> cloud_roots_in(const std::filesystem::path& home,
                                      const std::optional<std::filesystem::path>& runtime_folder) {
  std::vector<CloudRoot> roots;
  // The sync clients' own default folders in the home folder.
  if (const auto onedrive = home / "OneDrive"; is_folder(onedrive)) {
    roots.push_back({"OneDrive", onedrive, CloudRoot::Access::Synced});
  }
  if (const auto insync = home / "Insync"; is_folder(insync)) {
    roots.push_back({"Google Drive", insync, CloudRoot::Access::Synced});
  }
  // The desktop's online accounts: GVfs mounts each drive under the user's runtime
  // folder, and fetches a file when it is opened.
  if (!runtime_folder) return roots;
  const auto gvfs = *runtime_folder / "gvfs";
  std::vector<std::string> names;
  // Without a gvfs folder opendir returns null, and the roots found so far are the whole answer.
  if (DIR* listing = ::opendir(gvfs.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view raw = entry->d_name;
      if (raw.starts_with("google-drive:") || raw.starts_with("onedrive:")) names.emplace_back(raw);
    }
    ::closedir(listing);
  }
  // readdir promises no order, so sorting before the cut keeps the same mounts chosen from call to
  // call.
  std::sort(names.begin(), names.end());
  if (names.size() > examined_mounts) names.resize(examined_mounts);
  for (const auto& name : names) {
    roots.push_back(
        {name.starts_with("google-drive:") ? "Google Drive" : "OneDrive", gvfs / name, CloudRoot::Access::OnDemand});
  }
  return roots;
}

// Made on the first call, which C++ guards against concurrent callers; the reference stays good
// until the program exits.
const UserFolders& user_folders() {
  static const LinuxUserFolders folders;
  return folders;
}

}  // namespace velmo::platform
