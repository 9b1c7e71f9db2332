/*
 * Gathers facts about the machine from small text files in /etc, /proc and /sys, with uname,
 * sysconf, gethostname and the system bus for the rest. Each file path goes through file(), which
 * puts it under root_; the text is then searched, trimmed and parsed by the helpers at the top. A
 * file that cannot be read, or a value that does not parse, ends as nullopt or as the next
 * fallback, not as an error. With a root_ other than "/", the host name, the uname fallbacks and
 * the firewalld query are skipped, so a test tree is not mixed with facts of the live machine.
 * Nothing is cached: each call reads its sources again.
 */
#include "platform/linux/system_probe.h"

#include <gio/gio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <vector>

#include "common/files.h"
#include "common/text.h"

namespace velmo::platform {
namespace {

// 1 MiB (1,048,576 bytes), the cap handed to every file read here.
constexpr std::size_t small_file_cap = 1 << 20;

// Drops the reason of a failed read, so callers treat an unreadable file just like a missing one.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto content = read_file_capped(path, small_file_cap);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The range from tab to carriage return is the five control characters 9 to 13. Plain comparisons
// keep it independent of the locale and well defined for negative chars, which std::isspace is
// not.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's buffer, so it must not outlive that buffer. Text made
// only of spaces gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Copies the trimmed text, so unlike trim_ascii the result may outlive its source.
std::optional<std::string> non_empty(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Trims first because files in /sys and /proc end their values with a line feed.
std::optional<std::uint64_t> read_u64(std::string_view text) { return parse_unsigned_decimal(trim_ascii(text)); }

// The value after "key" and its separator on the first line that starts with it, in
// files such as /proc/meminfo ("MemTotal:  16 kB"), /proc/cpuinfo ("model name\t: ...")
// and /proc/stat ("btime 1700000000").
std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On a last line without a line feed, end is npos and substr takes everything that is left.
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      // The key must be followed by a colon or a space. This is what keeps "Inactive" from
      // matching "Inactive(anon):" in /proc/meminfo.
      if (!rest.empty() && (rest.front() == ':' || is_ascii_space(rest.front()))) {
        // Two trims are needed around the colon: "\t: X" becomes ": X", then " X" without the
        // colon, then "X".
        rest = trim_ascii(rest);
        if (rest.starts_with(':')) rest.remove_prefix(1);
        return trim_ascii(rest);
      }
    }
    // Must be tested before the step below: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// KEY=value files with shell-style quoting (/etc/os-release, /etc/machine-info).
std::optional<std::string> assignment_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, end));
    // The key must start the line and be followed directly by "=", so "NAME" does not pick up
    // "PRETTY_NAME=" or "NAME_X=". The first matching line decides.
    if (line.starts_with(key) && line.substr(key.size()).starts_with('=')) {
      line.remove_prefix(key.size() + 1);
      // At least two characters are required, otherwise a lone quote would count as both the
      // opening and the closing one.
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
        const char quote = line.front();
        line = line.substr(1, line.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < line.size(); ++i) {
          // Between double quotes a backslash is dropped and the next character kept as it is:
          // a\"b reads as a"b. Between single quotes backslashes stay, as does one at the very
          // end.
          if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
          value.push_back(line[i]);
        }
        return value;
      }
      // "KEY=" gives an empty string, not nullopt, so callers that need real text must check for
      // it.
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// "12", "22.04", "6.1.0-18-amd64": numbers at "."; the first must read, others give 0.
std::optional<SystemVersion> version_of(std::string_view text) {
  // Parts that the text lacks stay 0: "12" gives 12, 0, 0. Anything after a third dot is ignored.
  std::uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    const std::optional<std::uint32_t> value = parse_unsigned_decimal32(piece);
    if (!value && i == 0) return std::nullopt;
    parts[i] = value.value_or(0);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return SystemVersion{parts[0], parts[1], parts[2]};
}

// Changes only A to Z, so the bytes of UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// firewalld owns its name on the system bus while it runs, and its "state" property says
// "RUNNING" once its rules are in place. Bounded: one second for each call.
bool firewalld_running() {
  // Applies to each of the two method calls, so together they can hold the caller for about two
  // seconds.
  constexpr int limit_ms = 1'000;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool running = false;
  // Asks the bus itself whether the name is owned, so a machine without firewalld is settled
  // without addressing the service.
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.fedoraproject.FirewallD1"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, limit_ms, nullptr, &error);
  gboolean has_owner = FALSE;
  if (owned != nullptr) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  }
  // GLib wants the error pointer to be null before it is passed to another call.
  g_clear_error(&error);
  if (has_owner) {
    // The no-auto-start flag keeps this query from launching firewalld if it stopped after the
    // first call.
    GVariant* state = g_dbus_connection_call_sync(
        bus, "org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.fedoraproject.FirewallD1", "state"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, &error);
    if (state != nullptr) {
      GVariant* value = nullptr;
      // Unpacking "(v)" hands over a new reference, which has to be released apart from the reply.
      g_variant_get(state, "(v)", &value);
      if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        // The string belongs to value, so the comparison has to come before the unref.
        running = std::string_view(g_variant_get_string(value, nullptr)) == "RUNNING";
      }
      if (value != nullptr) g_variant_unref(value);
      g_variant_unref(state);
    }
    g_clear_error(&error);
  }
  // Gives back only this function's reference; the bus connection itself is shared within the
  // process.
  g_object_unref(bus);
  return running;
}

}  // namespace

// An error part way ends the walk and keeps the entries found so far. The system lists a folder in
// no fixed order, so the sort is what makes a choice such as "first battery" repeatable.
std::vector<std::filesystem::path> sorted_folder_entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> children;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    children.push_back(it->path());
  }
  std::sort(children.begin(), children.end());
  return children;
}

// relative_path() drops the leading slash; joining an absolute path would discard root_
// altogether. With the root "/tmp/t", "/proc/stat" becomes "/tmp/t/proc/stat".
std::filesystem::path LinuxSystemProbe::file(std::string_view absolute) const {
  return root_ / std::filesystem::path(absolute).relative_path();
}

std::optional<std::string> LinuxSystemProbe::computer_name() const {
  // The "pretty" host name is what a desktop shows as the computer's name; the plain
  // host name stands in when none is set.
  if (const auto machine_info = read_small_file(file("/etc/machine-info"))) {
    if (const auto pretty = assignment_value(*machine_info, "PRETTY_HOSTNAME")) {
      // A blank pretty name does not count and falls through to the host name.
      if (auto name = non_empty(*pretty)) return name;
    }
  }
  if (root_ != "/") return std::nullopt;
  // Zero-filled and one byte longer than the size passed on, so the name is terminated even if
  // gethostname cuts it short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return non_empty(host);
}

std::optional<MemoryFigures> LinuxSystemProbe::memory() const {
  const auto meminfo = read_small_file(file("/proc/meminfo"));
  if (!meminfo) return std::nullopt;
  // Turns a line such as "MemTotal: 16384 kB" into bytes: the value is cut at its first space and
  // 16384 * 1024 gives 16777216. A number too large to multiply counts as unread instead of
  // wrapping.
  const auto kibibytes = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto value = keyed_value(*meminfo, key);
    if (!value) return std::nullopt;
    const auto number = read_u64(value->substr(0, value->find(' ')));
    if (!number || *number > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *number * 1024;
  };
  const auto total = kibibytes("MemTotal");
  if (!total || *total == 0) return std::nullopt;
  auto available = kibibytes("MemAvailable");
  if (!available) {
    // Kernels before 3.14: free plus inactive pages, as a Mac counts them.
    const auto free_bytes = kibibytes("MemFree");
    if (!free_bytes) return std::nullopt;
    available = *free_bytes + kibibytes("Inactive").value_or(0);
  }
  // Available memory is clamped to the total, so total minus available cannot wrap below zero.
  return MemoryFigures{*total, std::min(*available, *total)};
}

// Asks the running system whatever root_ is, so a test tree has no influence on this figure.
std::optional<std::uint32_t> LinuxSystemProbe::online_processors() const {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<long>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<SystemVersion> LinuxSystemProbe::system_version() const {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const auto release = read_small_file(file(path));
    if (!release) continue;
    if (const auto version_id = assignment_value(*release, "VERSION_ID")) {
      if (auto version = version_of(trim_ascii(*version_id))) return version;
    }
    // Only the first readable file counts. If it has no usable VERSION_ID, the kernel's release is
    // tried next, not the second file.
    break;
  }
  if (root_ != "/") return std::nullopt;
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  return version_of(names.release);
}

std::optional<RunningSystem> LinuxSystemProbe::running_system() const {
  // The release file names the distribution: NAME and VERSION_ID ("Debian GNU/Linux",
  // "12"), or PRETTY_NAME alone; without one the kernel names the system.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const auto release = read_small_file(file(path));
    if (!release) continue;
    // Missing, empty and blank values all become nullopt here, so the choices below need only one
    // test.
    const auto name = non_empty(assignment_value(*release, "NAME").value_or(""));
    const auto version = non_empty(assignment_value(*release, "VERSION_ID").value_or(""));
    const auto pretty = non_empty(assignment_value(*release, "PRETTY_NAME").value_or(""));
    // The first value is the bare name, the second the full text: "Debian GNU/Linux" and "Debian
    // GNU/Linux 12".
    if (name && version) return RunningSystem{*name, *name + " " + *version};
    if (pretty) return RunningSystem{name.value_or(*pretty), *pretty};
    if (name) return RunningSystem{*name, *name};
    break;
  }
  if (root_ != "/") return std::nullopt;
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  const auto kernel = non_empty(names.sysname);
  if (!kernel) return std::nullopt;
  const auto release = non_empty(names.release);
  return RunningSystem{*kernel, release ? *kernel + " " + *release : *kernel};
}

// Describes the live kernel even under another root_, unlike the fallback in running_system.
std::optional<std::string> LinuxSystemProbe::kernel_description() const {
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  return non_empty(std::string(names.sysname) + " " + names.release);
}

// The kernel gives "btime" in seconds since the Unix epoch, so no conversion is needed.
std::optional<std::uint64_t> LinuxSystemProbe::boot_time_seconds() const {
  const auto stat = read_small_file(file("/proc/stat"));
  if (!stat) return std::nullopt;
  const auto value = keyed_value(*stat, "btime");
  if (!value) return std::nullopt;
  return read_u64(*value);
}

std::optional<std::string> LinuxSystemProbe::processor_model() const {
  const auto cpuinfo = read_small_file(file("/proc/cpuinfo"));
  if (!cpuinfo) return std::nullopt;
  // /proc/cpuinfo repeats this line for each logical processor; the first one answers for all.
  // Some architectures have no such line, which gives nullopt.
  const auto value = keyed_value(*cpuinfo, "model name");
  if (!value) return std::nullopt;
  return non_empty(*value);
}

std::optional<double> LinuxSystemProbe::load_average() const {
  const auto loadavg = read_small_file(file("/proc/loadavg"));
  if (!loadavg) return std::nullopt;
  const std::string_view text = trim_ascii(*loadavg);
  // The first number is the one-minute average: "0.52 0.48 0.40 1/345 6789" gives 0.52.
  const std::string_view first = text.substr(0, text.find(' '));
  double value = 0;
  // from_chars expects a decimal point in every locale. The end check below rejects a word that is
  // only partly a number.
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (error != std::errc() || end != first.data() + first.size() || first.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> LinuxSystemProbe::hardware_model() const {
  const auto name = read_small_file(file("/sys/class/dmi/id/product_name"));
  if (!name) return std::nullopt;
  return non_empty(*name);
}

std::optional<std::string> LinuxSystemProbe::manufacturer() const {
  // The firmware's vendor, which the kernel lets every user read (a virtual machine
  // names its hypervisor's maker).
  const auto vendor = read_small_file(file("/sys/class/dmi/id/sys_vendor"));
  if (!vendor) return std::nullopt;
  return non_empty(*vendor);
}

std::optional<BatteryReading> LinuxSystemProbe::battery() const {
  std::optional<BatteryReading> reading;
  bool on_ac = false;
  for (const std::filesystem::path& supply : sorted_folder_entries(file("/sys/class/power_supply"))) {
    // Copied into a string because the file's text is a temporary that is gone after this
    // statement.
    const std::string type(trim_ascii(read_small_file(supply / "type").value_or("")));
    if (type == "Mains" || type == "USB") {
      // One connected supply is enough, so a later one that is offline does not reset the flag.
      on_ac = on_ac || trim_ascii(read_small_file(supply / "online").value_or("")) == "1";
      continue;
    }
    // Batteries of a mouse or a keyboard report the scope "Device".
    if (type != "Battery" || reading) continue;
    if (trim_ascii(read_small_file(supply / "scope").value_or("")) == "Device") continue;
    const auto capacity = read_u64(read_small_file(supply / "capacity").value_or(""));
    // The limit of 100 also makes the cast to eight bits below lossless.
    if (!capacity || *capacity > 100) continue;
    // The last field is only filled in after the loop, once all supplies have been seen. Only the
    // status "Charging" counts as charging; "Full" does not.
    reading = BatteryReading{static_cast<std::uint8_t>(*capacity),
                             trim_ascii(read_small_file(supply / "status").value_or("")) == "Charging", false};
  }
  if (reading) reading->on_ac = on_ac;
  return reading;
}

std::optional<bool> LinuxSystemProbe::firewall_enabled() const {
  // The packet filter's rules are readable only with administrator rights; the two
  // firewall managers of the desktop say their state to anyone. firewalld is asked on the
  // real system only (a test tree has no bus).
  if (root_ == "/" && firewalld_running()) return true;
  const auto ufw = read_small_file(file("/etc/ufw/ufw.conf"));
  if (!ufw) return std::nullopt;
  // A file without ENABLED gives empty text here and ends as nullopt, meaning unknown rather than
  // off.
  const std::string enabled = ascii_lower(trim_ascii(assignment_value(*ufw, "ENABLED").value_or("")));
  if (enabled == "yes") return true;
  if (enabled == "no") return false;
  return std::nullopt;
}

// The kernel normally lets only root read this file, so an ordinary user gets nullopt.
std::optional<std::string> LinuxSystemProbe::serial_number() const {
  const auto serial = read_small_file(file("/sys/class/dmi/id/product_serial"));
  if (!serial) return std::nullopt;
  return non_empty(*serial);
}

// Built on the first call, which C++ makes thread-safe, and kept until the process exits.
const SystemProbe& system_probe() {
  static const LinuxSystemProbe probe;
  return probe;
}

}  // namespace velmo::platform
