/*
 * Writes, removes and reads back the desktop entry that starts the program at login, and caches
 * whether it is enabled. enable() and disable() change the file, then drain the inotify queue so
 * that their own events do not discard the answer they store. is_enabled() uses that answer only
 * when the drain finds nothing new, and otherwise reads the entry. The watch and the cached answer
 * are shared state, so folder_changed() and remember() must be called with mutex_ held.
 */
#include "platform/linux/autostart.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include <sys/inotify.h>
#include <unistd.h>

#include "common/failure.h"
#include "common/files.h"
#include "platform/platform_texts.h"

namespace velmo::platform {
namespace {

constexpr std::size_t max_entry_bytes = 64 * 1024;

// A string value of a desktop entry: the format's own escapes for line breaks and
// backslashes.
std::string entry_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\\':
        value += "\\\\";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// Either line alone disables the entry; a text with neither counts as enabled.
bool entry_says_disabled(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
  }
  return false;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  // Inside double quotes the Exec rules want ", `, $ and \ escaped by a backslash; "%"
  // starts a field code and is doubled. The string-value escape is applied afterwards.
  std::string quoted = "\"";
  // For example, the argument a"b% comes out as "a\"b%%", with the outer quotes included.
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string autostart_entry_text(const AutostartSettings& settings, const std::filesystem::path& executable) {
  std::string exec = exec_argument(executable.string());
  for (const std::string& argument : settings.arguments) exec += " " + exec_argument(argument);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + entry_value(settings.app_name) + "\n";
  text += "Comment=" + entry_value(settings.app_name) + "\n";
  // The two escapes stack: the argument a$b becomes "a\$b" for the Exec rules, and entry_value()
  // then doubles the backslash, so the file holds "a\\$b".
  text += "Exec=" + entry_value(exec) + "\n";
  text += "Terminal=false\n";
  text += "StartupNotify=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Non-blocking mode lets folder_changed() drain the queue without hanging when it is empty. No
// watch is set here; the first drain adds it.
XdgAutostart::XdgAutostart(AutostartSettings settings, std::filesystem::path executable,
                           std::filesystem::path autostart_folder)
    : settings_(std::move(settings)),
      executable_(std::move(executable)),
      folder_(std::move(autostart_folder)),
      watch_fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

XdgAutostart::~XdgAutostart() {
  if (watch_fd_ >= 0) close(watch_fd_);
}

bool XdgAutostart::folder_changed() {
  if (watch_fd_ < 0) return true;
  bool changed = false;
  // Aligned because the bytes are read in place as inotify_event records.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(watch_fd_, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: nothing more queued
    changed = true;
    // One read can return several records of different lengths. Each is a header followed by `len`
    // bytes of name, so a 16-byte header with a len of 16 puts the next record 32 bytes further
    // on.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // After these events the watch is gone or no longer stands for the folder's path, so it is
      // marked unset and added again below.
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) watch_ = -1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // A missing watch counts as a change, since whatever happened without it went unseen. If the
  // folder does not exist the add fails, watch_ stays -1 and the next call tries again.
  if (watch_ < 0) {
    changed = true;
    // Set before the entry is read again, so a change right after the read is seen.
    watch_ = inotify_add_watch(watch_fd_, folder_.c_str(),
                               IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  }
  return changed;
}

void XdgAutostart::remember(std::expected<bool, std::string> state) {
  // Without a watch nothing would reveal that a kept answer had gone stale, so it is dropped.
  if (watch_ >= 0) {
    known_ = std::move(state);
  } else {
    known_.reset();
  }
}

std::filesystem::path XdgAutostart::default_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return {};
}

// Without a home folder the entry would land at a path relative to wherever the program
// was started: no such entry is ever written, read or removed.
bool XdgAutostart::has_folder() const { return folder_.is_absolute(); }

std::filesystem::path XdgAutostart::entry_path() const { return folder_ / (settings_.app_name + ".desktop"); }

std::expected<void, std::string> XdgAutostart::enable() {
  if (!has_folder()) return Failure(std::string(autostart_not_written_prefix) + std::string(no_home_folder_text));
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return Failure(std::string(autostart_folder_not_created_prefix) + error.message());
  AtomicWriteOptions options;
  options.sibling_extension = "desktop-pending";
  options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                 std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  std::lock_guard lock(mutex_);
  auto written = write_file_atomic(entry_path(), autostart_entry_text(settings_, executable_), options);
  (void)folder_changed();  // our own write
  if (!written) {
    // After a failed write the cached answer can no longer be relied on; clearing it makes the
    // next is_enabled() read the file.
    known_.reset();
    return Failure(std::string(autostart_not_written_prefix) + written.error().message());
  }
  // This is kept only because the drain above also sets a missing watch, now that the folder
  // exists.
  remember(true);
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (!has_folder()) return Failure(std::string(autostart_not_removed_prefix) + std::string(no_home_folder_text));
  std::lock_guard lock(mutex_);
  std::error_code error;
  // A missing entry is not an error for remove(), so disabling twice succeeds.
  std::filesystem::remove(entry_path(), error);
  (void)folder_changed();  // our own removal
  if (error) {
    known_.reset();
    return Failure(std::string(autostart_not_removed_prefix) + error.message());
  }
  remember(false);
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  if (!has_folder()) return Failure(std::string(autostart_unreadable_prefix) + std::string(no_home_folder_text));
  std::lock_guard lock(mutex_);
  // folder_changed() has to come first: testing known_ before it could skip the drain and the
  // renewal of the watch.
  if (!folder_changed() && known_) return *known_;
  auto state = read_entry();
  // An error is remembered like any answer, so while the folder is watched a failed read is
  // repeated only after a new event.
  remember(state);
  return state;
}

std::expected<bool, std::string> XdgAutostart::read_entry() const {
  auto text = read_file_capped(entry_path(), max_entry_bytes);
  if (text) return !entry_says_disabled(*text);
  // No entry simply means disabled; other read failures are reported so that they are not mistaken
  // for "off".
  if (text.error().kind == FileError::Kind::NotFound) return false;
  return Failure(std::string(autostart_unreadable_prefix) + text.error().message());
}

}  // namespace velmo::platform
