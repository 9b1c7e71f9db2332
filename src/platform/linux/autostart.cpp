#include "platform/linux/autostart.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/files.h"

namespace velmo::platform {
namespace {

constexpr std::size_t max_entry_bytes = 64 * 1024;
constexpr std::string_view no_folder_text =
    "dossier personnel inconnu (ni XDG_CONFIG_HOME ni HOME ne nomment un dossier absolu)";

// A string value of a desktop entry: the format's own escapes for line breaks and
// backslashes.
std::string entry_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      case '\\': value += "\\\\"; break;
      default: value += c;
    }
  }
  return value;
}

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
  text += "Exec=" + entry_value(exec) + "\n";
  text += "Terminal=false\n";
  text += "StartupNotify=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

XdgAutostart::XdgAutostart(AutostartSettings settings, std::filesystem::path executable,
                           std::filesystem::path autostart_folder)
    : settings_(std::move(settings)), executable_(std::move(executable)), folder_(std::move(autostart_folder)) {}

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
  if (!has_folder()) return std::unexpected("Démarrage automatique non enregistré : " + std::string(no_folder_text));
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return std::unexpected("Dossier de démarrage impossible à créer : " + error.message());
  AtomicWriteOptions options;
  options.sibling_extension = "desktop-pending";
  options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                 std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  auto written = write_file_atomic(entry_path(), autostart_entry_text(settings_, executable_), options);
  if (!written) return std::unexpected("Démarrage automatique non enregistré : " + written.error().message());
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (!has_folder()) return std::unexpected("Démarrage automatique non retiré : " + std::string(no_folder_text));
  std::error_code error;
  std::filesystem::remove(entry_path(), error);
  if (error) return std::unexpected("Démarrage automatique non retiré : " + error.message());
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  if (!has_folder()) return std::unexpected("Démarrage automatique illisible : " + std::string(no_folder_text));
  auto text = read_file_capped(entry_path(), max_entry_bytes);
  if (text) return !entry_says_disabled(*text);
  if (text.error().kind == FileError::Kind::NotFound) return false;
  return std::unexpected("Démarrage automatique illisible : " + text.error().message());
}

}  // namespace velmo::platform
