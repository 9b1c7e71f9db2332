#include "core/core_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>

#include "build_config.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/uuid.h"
#include "core/arguments.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"
#include "core/handoffs.h"
#include "core/quit_hook.h"
#include "core/server_origin.h"
#include "engine/capture_policy.h"
#include "platform/process.h"
#include "platform/url_opener.h"
#include "platform/web_view.h"
#include "technical/computer_info.h"
#include "technical/system_commands.h"
#include "common/text.h"

namespace velmo::core {
namespace {

constexpr std::string_view read_id_failure = "Impossible de lire l'identifiant appareil : ";
constexpr std::string_view write_id_failure = "Impossible d'enregistrer l'identifiant appareil : ";
constexpr std::string_view portal_link_refused = "Lien Velmo incorrect.";
constexpr std::string_view portal_not_opened = "Mon Velmo n’a pas pu être ouvert.";
constexpr std::string_view role_unavailable = "Rôle indisponible.";

// An identifier is a few dozen bytes; anything this large is not one, and reading it whole
// would hold the main thread.
constexpr std::size_t device_id_max_bytes = 65'536;

struct CapabilityEntry {
  std::string_view key;
  bool implemented;
  bool requires_consent;
};

// What the agent of this build can do; the server's session grants enabled/authorized.
constexpr std::array<CapabilityEntry, 9> capability_entries = {{
    {"SCREEN_VIEW", true, true},
    {"POINTER_GUIDANCE", true, true},
    {"ANNOTATIONS", true, true},
    {"MOUSE_CONTROL", true, true},
    {"KEYBOARD_CONTROL", true, true},
    {"CLIPBOARD", false, true},
    {"FILE_TRANSFER", false, true},
    {"RESTART", false, true},
    {"UNATTENDED", false, false},
}};

Json capability_list() {
  Json list = Json::array();
  for (const auto& entry : capability_entries) {
    Json capability = Json::object();
    capability["key"] = entry.key;
    capability["implemented"] = entry.implemented;
    capability["requiresConsent"] = entry.requires_consent;
    capability["enabled"] = false;
    capability["authorized"] = false;
    list.push_back(std::move(capability));
  }
  return list;
}


std::expected<std::string, std::string> new_device_id() {
  auto digits = uuid_v4_simple();
  if (!digits) return Failure(std::string(write_id_failure) + "no random source");
  std::ranges::transform(*digits, digits->begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "VR-" + *digits;
}

// The identifier kept in "device-id"; a missing or blank file gets a new one, written in
// place. Content of any other form is taken as it stands, trimmed.
std::expected<std::string, std::string> device_identifier(const std::filesystem::path& folder) {
  const auto path = folder / device_id_file_name;
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  if (!status_error && std::filesystem::exists(status)) {
    auto content = read_file_capped(path, device_id_max_bytes);
    if (!content) return Failure(std::string(read_id_failure) + content.error().message());
    if (!is_valid_utf8(*content)) return Failure(std::string(read_id_failure) + "stream did not contain valid UTF-8");
    const auto trimmed = velmo::trim_unicode_space(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto created = new_device_id();
  if (!created) return created;
  if (auto written = write_file_in_place(path, *created); !written) {
    return Failure(std::string(write_id_failure) + written.error().message());
  }
  return created;
}

bool is_portal_link_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x80 && std::isalnum(byte)) || c == '/' || c == '-' || c == '_';
}

bool has_section_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

CommandAnswer build_info_answer() {
  auto origin = server_origin();
  if (!origin) return Failure(origin.error());
  Json info = Json::object();
  info["appVersion"] = build::version;
  info["environment"] = build::environment;
  info["label"] = "Version interne";
  info["serverOrigin"] = *origin;
  info["healthProtocol"] = 1;
  info["apiVersion"] = 1;
  info["simulatorAvailable"] = false;
  return info;
}

CommandAnswer device_identity_answer(const App& app) {
  auto folder = app_data_folder(app);
  if (!folder) return Failure(folder.error());
  auto device_id = device_identifier(*folder);
  if (!device_id) return Failure(device_id.error());

  const auto& probe = technical::system_probe_of(app);
  std::string device_name = technical::computer_name(probe).value_or("Mac");
  std::string os_version = "macos";
  if (const auto kernel = probe.kernel_description()) {
    const std::string text = velmo::utf8_lossy(*kernel);
    const auto trimmed = velmo::trim_unicode_space(text);
    if (!trimmed.empty()) os_version = std::string(trimmed);
  }

  std::string role;
  {
    auto held = engine::capture_policy_state(app).role.lock();
    if (!held) return Failure(std::string(role_unavailable));
    role = *held;
  }

  Json identity = Json::object();
  identity["deviceId"] = *device_id;
  identity["deviceName"] = device_name;
  identity["os"] = "macos";
  identity["osVersion"] = os_version;
  identity["architecture"] = technical::build_architecture();
  identity["appVersion"] = build::version;
  identity["role"] = role;
  identity["capabilities"] = capability_list();
  return identity;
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
  if (!is_portal_link_path(path)) return Failure(std::string(portal_link_refused));
  auto origin = server_origin();
  if (!origin) return Failure(origin.error());
  auto* opener = app.find<platform::UrlOpener>();
  if (opener == nullptr) return Failure(std::string(portal_not_opened));
  // The opener's own error is not shown: the page words this failure itself.
  if (!opener->open(*origin + std::string(path))) return Failure(std::string(portal_not_opened));
  return Json(nullptr);
}

CommandAnswer quit_answer(const App& app) {
  if (auto* hook = app.find<QuitHook>()) {
    hook->local_stop_and_exit(0);
  } else if (auto* host = app.find<platform::WebViewHost>()) {
    host->quit(0);
  } else if (auto* process = app.find<platform::Process>()) {
    process->exit(0);
  }
  return Json(nullptr);
}

CommandAnswer backup_cancel_answer(const App& app) {
  handoffs(app).request_backup_cancel(app);
  return Json(nullptr);
}

CommandAnswer dudadu_build_info(const CommandContext&) { return build_info_answer(); }

CommandAnswer get_device_identity(const CommandContext& context) { return device_identity_answer(context.app); }

CommandAnswer dudadu_open_portal(const CommandContext& context) {
  auto path = Arguments(context.name, context.args).text("path");
  if (!path) return Failure(path.error());
  return open_portal_answer(context.app, *path);
}

CommandAnswer dudadu_quit(const CommandContext& context) { return quit_answer(context.app); }

CommandAnswer dudadu_backup_cancel(const CommandContext& context) { return backup_cancel_answer(context.app); }

CommandAnswer dudadu_diagnostics(const CommandContext& context) { return diagnostics_answer(context.app); }

CommandAnswer dudadu_computer_info(const CommandContext& context) {
  return technical::computer_info_answer(context.app);
}

namespace {

constexpr std::array<CommandSpec, 7> table = {{
    {"dudadu_build_info", dudadu_build_info},
    {"get_device_identity", get_device_identity},
    {"dudadu_open_portal", dudadu_open_portal},
    {"dudadu_quit", dudadu_quit},
    {"dudadu_backup_cancel", dudadu_backup_cancel},
    {"dudadu_diagnostics", dudadu_diagnostics},
    {"dudadu_computer_info", dudadu_computer_info},
}};

}  // namespace

std::span<const CommandSpec> commands() { return table; }

void register_module(ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::core
