/*
 * Implements the core's commands and hands them to the module registry as one table. The dudadu_
 * bodies only unpack the call's context and pass on to the *_answer functions, which need no
 * context. Services are looked up in the App during the call, so a missing one leads to a failure
 * text or a fallback.
 */
#include "core/core_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "build_config.h"
#include "common/failure.h"
#include "core/arguments.h"
#include "core/diagnostics.h"
#include "core/quit_hook.h"
#include "core/server_origin.h"
#include "platform/process.h"
#include "platform/url_opener.h"
#include "platform/web_view.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

bool is_portal_link_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // std::isalnum is undefined for negative values, hence the cast, and may depend on the locale
  // above 0x7F, hence the range test.
  return (byte < 0x80 && std::isalnum(byte)) || c == '/' || c == '-' || c == '_';
}

bool has_section_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // The prefix must end at a path boundary: "/pro/x" passes, while "/profile" has "f" at index 4
  // and fails. The size test comes first to keep the index within the path.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

CommandAnswer build_info_answer() {
  auto origin = server_origin();
  if (!origin) return Failure(origin.error());
  Json info = Json::object();
  info["appVersion"] = build::version;
  info["environment"] = build::environment;
  info["label"] = std::string(build_label_text);
  info["serverOrigin"] = *origin;
  info["healthProtocol"] = 1;
  info["apiVersion"] = 1;
  info["simulatorAvailable"] = false;
  return info;
}

bool is_portal_link_path(std::string_view path) {
  if (path.size() > 250) return false;
  const bool known = path == "/" || has_section_prefix(path, "/mon-velmo") || has_section_prefix(path, "/admin") ||
                     has_section_prefix(path, "/pro");
  if (!known) return false;
  if (path.find("//") != std::string_view::npos) return false;
  return std::ranges::all_of(path, is_portal_link_byte);
}

CommandAnswer open_portal_answer(const App& app, std::string_view path) {
  // Checked before the path is joined to the origin as plain text: an accepted path begins with
  // "/", so it cannot lengthen the host name.
  if (!is_portal_link_path(path)) return Failure(portal_link_refused_text);
  auto origin = server_origin();
  if (!origin) return Failure(origin.error());
  auto* opener = app.find<platform::UrlOpener>();
  if (opener == nullptr) return Failure(portal_not_opened_text);
  // The opener's own error is not shown: the page words this failure itself.
  if (!opener->open(*origin + std::string(path))) return Failure(portal_not_opened_text);
  return Json(nullptr);
}

CommandAnswer quit_answer(const App& app) {
  // Only the first service found is used, the hook before the host and the bare process last. With
  // none of them nothing ends, yet the answer is still null.
  if (auto* hook = app.find<QuitHook>()) {
    hook->local_stop_and_exit(0);
  } else if (auto* host = app.find<platform::WebViewHost>()) {
    host->quit(0);
  } else if (auto* process = app.find<platform::Process>()) {
    process->exit(0);
  }
  return Json(nullptr);
}

CommandAnswer dudadu_build_info(const CommandContext&) { return build_info_answer(); }

CommandAnswer dudadu_open_portal(const CommandContext& context) {
  auto path = Arguments(context.name, context.args).text("path");
  if (!path) return Failure(path.error());
  return open_portal_answer(context.app, *path);
}

CommandAnswer dudadu_quit(const CommandContext& context) { return quit_answer(context.app); }

CommandAnswer dudadu_diagnostics(const CommandContext& context) { return diagnostics_answer(context.app); }

namespace {

// Each name must also be in command_names(), or the merge is refused as a whole. Plain functions
// returning CommandAnswer make these commands Sync.
constexpr std::array<CommandSpec, 4> table = {{
    {"dudadu_build_info", dudadu_build_info},
    {"dudadu_open_portal", dudadu_open_portal},
    {"dudadu_quit", dudadu_quit},
    {"dudadu_diagnostics", dudadu_diagnostics},
}};

}  // namespace

std::span<const CommandSpec> commands() { return table; }

void register_module(ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::core
