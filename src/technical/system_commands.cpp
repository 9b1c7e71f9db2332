#include "technical/system_commands.h"

#include <algorithm>

#include "core/app.h"
#include "technical/macos_outputs.h"
#include "common/text.h"

namespace velmo::technical {

std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& arguments) {
  return run_command(platform::command_runner(), program, arguments);
}

std::optional<std::string> run_command(const platform::CommandRunner& runner, const std::string& program,
                                       const std::vector<std::string>& arguments) {
  const platform::CommandResult result = runner.run(program, arguments, platform::CommandOptions{});
  if (!result.succeeded()) return std::nullopt;
  const std::string text = utf8_lossy(result.standard_output);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> computer_name() { return computer_name(platform::system_probe()); }

std::optional<std::string> computer_name(const platform::SystemProbe& probe) {
  const std::optional<std::string> raw = probe.computer_name();
  if (!raw) return std::nullopt;
  std::string name = first_characters(without_control_characters(utf8_lossy(*raw)), 100);
  // A name made only of control characters is no name.
  if (trim_unicode_space(name).empty()) return std::nullopt;
  return name;
}

std::optional<platform::RunningSystem> running_system(const platform::SystemProbe& probe) {
  std::optional<platform::RunningSystem> system = probe.running_system();
  if (!system) return std::nullopt;
  for (std::string* text : {&system->name, &system->release}) {
    *text = first_characters(without_control_characters(utf8_lossy(*text)), 100);
    if (trim_unicode_space(*text).empty()) return std::nullopt;
  }
  return system;
}

std::optional<std::string> serial_number(const platform::SystemProbe& probe) {
  const std::optional<std::string> raw = probe.serial_number();
  if (!raw) return std::nullopt;
  return macos::clean_serial_number(*raw);
}

std::optional<MemoryInfo> memory_info() { return memory_info(platform::system_probe()); }

std::optional<MemoryInfo> memory_info(const platform::SystemProbe& probe) {
  std::optional<MemoryInfo> figures = probe.memory();
  if (!figures) return std::nullopt;
  figures->available_bytes = std::min(figures->available_bytes, figures->total_bytes);
  return figures;
}

std::uint64_t vm_stat_value(std::string_view text, std::string_view label) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(label)) return false;
    found = line;
    return true;
  });
  if (!found) return 0;
  const std::size_t colon = found->find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view value = found->substr(colon + 1);
  value = trim_unicode_space(value.substr(0, value.find(':')));
  while (value.ends_with('.')) value.remove_suffix(1);
  return parse_unsigned_decimal(value).value_or(0);
}

const platform::CommandRunner& command_runner_of(const core::App& app) {
  const platform::CommandRunner* placed = app.find<platform::CommandRunner>();
  return placed != nullptr ? *placed : platform::command_runner();
}

const platform::SystemProbe& system_probe_of(const core::App& app) {
  const platform::SystemProbe* placed = app.find<platform::SystemProbe>();
  return placed != nullptr ? *placed : platform::system_probe();
}

}  // namespace velmo::technical
