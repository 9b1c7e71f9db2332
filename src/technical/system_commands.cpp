/*
 * Runs system programs for their text, and tidies what a SystemProbe reports before other code
 * uses it. run_command() is the lower layer, on which MacCommandProbe builds its answers; the
 * functions that take a probe sit above it and clean, shorten or cap those answers. Overloads
 * without a runner or probe use the platform's own. The functions ending in "_of" prefer a service
 * placed in the App and otherwise take the platform's.
 */
#include "technical/system_commands.h"

#include <algorithm>

#include "core/app.h"
#include "common/text.h"

namespace velmo::technical {
namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A serial number's value with control characters dropped and white space trimmed; nothing
// for placeholders; else at most 64 characters.
std::optional<std::string> clean_serial_number(std::string_view value) {
  // The same rules stand in macos::clean_serial_number(); a change has to be made in both places
  // to keep them alike.
  const std::string cleaned(trim_unicode_space(without_control_characters(utf8_lossy(value))));
  if (std::none_of(cleaned.begin(), cleaned.end(), is_ascii_alphanumeric)) return std::nullopt;
  // Catches values such as "0.00" or "000 000", which pass the test above because they contain
  // digits.
  if (std::all_of(cleaned.begin(), cleaned.end(), [](char c) { return c == ' ' || c == '.' || c == '0'; })) {
    return std::nullopt;
  }
  static constexpr std::string_view placeholders[] = {"0",       "n/a",           "none",
                                                      "unknown", "not available", "system serial number"};
  const std::string lower = ascii_lowercase(cleaned);
  if (std::find(std::begin(placeholders), std::end(placeholders), lower) != std::end(placeholders)) {
    return std::nullopt;
  }
  return first_characters(cleaned, 64);
}

}  // namespace

std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& arguments) {
  return run_command(platform::command_runner(), program, arguments);
}

std::optional<std::string> run_command(const platform::CommandRunner& runner, const std::string& program,
                                       const std::vector<std::string>& arguments) {
  const platform::CommandResult result = runner.run(program, arguments, platform::CommandOptions{});
  // A failed run is dropped whole, even if it printed something.
  if (!result.succeeded()) return std::nullopt;
  const std::string text = utf8_lossy(result.standard_output);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` points into the local `text`, so the answer must be a copy.
  return std::string(trimmed);
}

std::optional<std::string> computer_name() { return computer_name(platform::system_probe()); }

std::optional<std::string> computer_name(const platform::SystemProbe& probe) {
  const std::optional<std::string> raw = probe.computer_name();
  if (!raw) return std::nullopt;
  // Control characters are removed before the cut, so they do not use up any of the 100
  // characters. Blanks around the name are kept; the trim below only decides whether anything
  // visible is left.
  std::string name = first_characters(without_control_characters(utf8_lossy(*raw)), 100);
  // A name made only of control characters is no name.
  if (trim_unicode_space(name).empty()) return std::nullopt;
  return name;
}

std::optional<platform::RunningSystem> running_system(const platform::SystemProbe& probe) {
  std::optional<platform::RunningSystem> system = probe.running_system();
  if (!system) return std::nullopt;
  // Both fields are cleaned in place, in the local copy. If either ends up blank the whole answer
  // is dropped, so callers never get a name without a release.
  for (std::string* text : {&system->name, &system->release}) {
    *text = first_characters(without_control_characters(utf8_lossy(*text)), 100);
    if (trim_unicode_space(*text).empty()) return std::nullopt;
  }
  return system;
}

std::optional<std::string> serial_number(const platform::SystemProbe& probe) {
  const std::optional<std::string> raw = probe.serial_number();
  if (!raw) return std::nullopt;
  // A probe may already have cleaned its value, as MacCommandProbe does; cleaning here makes the
  // rules hold for every probe.
  return clean_serial_number(*raw);
}

std::optional<MemoryInfo> memory_info() { return memory_info(platform::system_probe()); }

std::optional<MemoryInfo> memory_info(const platform::SystemProbe& probe) {
  std::optional<MemoryInfo> figures = probe.memory();
  if (!figures) return std::nullopt;
  // Enforced for any probe, so callers can subtract available from total without wrapping below
  // zero.
  figures->available_bytes = std::min(figures->available_bytes, figures->total_bytes);
  return figures;
}

const platform::CommandRunner& command_runner_of(const core::App& app) {
  // The lookup goes by interface type, and null means no runner was placed. The result is a
  // reference, so a placed runner must outlive its use.
  const platform::CommandRunner* placed = app.find<platform::CommandRunner>();
  return placed != nullptr ? *placed : platform::command_runner();
}

const platform::SystemProbe& system_probe_of(const core::App& app) {
  const platform::SystemProbe* placed = app.find<platform::SystemProbe>();
  return placed != nullptr ? *placed : platform::system_probe();
}

const platform::UserFolders& user_folders_of(const core::App& app) {
  const platform::UserFolders* placed = app.find<platform::UserFolders>();
  return placed != nullptr ? *placed : platform::user_folders();
}

}  // namespace velmo::technical
