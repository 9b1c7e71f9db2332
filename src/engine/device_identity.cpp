/*
 * Answers the identity of this computer as one JSON object. device_identity_answer first settles
 * the identifier through device_identifier, which reads the stored one or creates and writes it,
 * then adds the name, system version, role and the fixed capability table. Only the data folder,
 * the identifier and the role lock can make the command fail; the name and system version fall
 * back to plain defaults.
 */
#include "engine/device_identity.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>

#include "build_config.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/uuid.h"
#include "core/data_folder.h"
#include "engine/capture_policy.h"
#include "engine/enrollment.h"
#include "engine/engine_texts.h"
#include "technical/computer_info.h"
#include "technical/system_commands.h"

namespace velmo::engine {
namespace {

// An identifier is a few dozen bytes; anything this large is not one, and reading it whole
// would hold the main thread.
constexpr std::size_t device_id_max_bytes = 65'536;

// One capability as fixed at build time. The table's size is written out, so a row removed without
// lowering the count would leave an entry with an empty key in the answer.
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
    // Both grant flags are false for each row, implemented or not, so this list alone authorises
    // nothing.
    capability["enabled"] = false;
    capability["authorized"] = false;
    list.push_back(std::move(capability));
  }
  return list;
}

std::expected<std::string, std::string> new_device_id() {
  auto digits = uuid_v4_simple();
  if (!digits) return Failure(std::string(write_id_failure_text) + "no random source");
  // The parameter is unsigned char because std::toupper is undefined for negative char values.
  // Digits starting 3f9a become an identifier starting VR-3F9A, 35 characters with the prefix.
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
    // A file that exists but cannot be read, or is not UTF-8, ends in an error and keeps its
    // content; only a blank one falls through to be replaced.
    auto content = read_file_capped(path, device_id_max_bytes);
    if (!content) return Failure(std::string(read_id_failure_text) + std::string(file_failure_detail(content.error())));
    if (!is_valid_utf8(*content)) return Failure(std::string(read_id_failure_text) + std::string(file_not_text_detail));
    const auto trimmed = velmo::trim_unicode_space(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto created = new_device_id();
  if (!created) return created;
  // The new identifier is answered only once it is written; otherwise, after a failed write, the
  // next call would make a different one.
  if (auto written = write_file_in_place(path, *created); !written) {
    return Failure(std::string(write_id_failure_text) + std::string(file_failure_detail(written.error())));
  }
  return created;
}

}  // namespace

core::CommandAnswer device_identity_answer(const core::App& app) {
  auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  auto device_id = device_identifier(*folder);
  if (!device_id) return Failure(device_id.error());

  const auto& probe = technical::system_probe_of(app);
  std::string device_name = technical::computer_name(probe).value_or("Mac");
  std::string os_version = "macos";
  if (const auto kernel = probe.kernel_description()) {
    // Unlike the identifier, text that is not valid UTF-8 is repaired here and not refused; a
    // blank result keeps "macos".
    const std::string text = velmo::utf8_lossy(*kernel);
    const auto trimmed = velmo::trim_unicode_space(text);
    if (!trimmed.empty()) os_version = std::string(trimmed);
  }

  std::string role;
  {
    // The role is copied inside its own block so that the lock is released before the answer is
    // built.
    auto held = capture_policy_state(app).role.lock();
    if (!held) return Failure(role_unavailable_text);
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

core::CommandAnswer get_device_identity(const core::CommandContext& context) {
  return device_identity_answer(context.app);
}

}  // namespace velmo::engine
