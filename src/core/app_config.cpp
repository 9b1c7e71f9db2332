/*
 * Assembles the application's configuration from constants, build values and the asset table. Its
 * access rules work in two steps: a capability gives windows a list of permission identifiers, and
 * each identifier stands for commands that are allowed or denied. Those identifiers are plain
 * strings, so a name used in a capability must match an entry that build_app_config puts into the
 * permissions. The entries come from the program's own sets, from an allow and deny pair for each
 * declared command, and from the framework's list.
 */
#include "core/app_config.h"

#include <utility>

#include "build_config.h"
#include "common/product.h"
#include "core/core_texts.h"

namespace velmo::core {

// Scripts come from the program's own origin alone and inline ones are refused, while inline
// styles are let through. base-uri and form-action are spelled out because default-src does not
// cover them.
const std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
    "http://asset.localhost; media-src 'self' blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; "
    "base-uri 'none'; frame-src 'none'; form-action 'none'";

// For development, inline scripts and connections to the local server on port 1420 are added, web
// sockets included. The port has to agree with the development address in build_app_config, or the
// page cannot reach its server.
const std::string_view kDevContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "media-src 'self' blob:; connect-src ipc: http://ipc.localhost http://localhost:1420 ws://localhost:1420 "
    "http://127.0.0.1:1420 ws://127.0.0.1:1420; object-src 'none'; base-uri 'none'; frame-src 'none'";

namespace {

using Names = std::vector<std::string>;

// The program's named permissions, each an allow list.
std::vector<Permission> program_permissions() {
  // Each entry holds an identifier, the allowed commands and the denied ones; the sets here deny
  // nothing. A new command that a page calls needs a place in a set granted to its window, or an
  // allow permission of its own.
  return {
      {"dudadu-auth",
       {"dudadu_auth_snapshot", "dudadu_begin_login", "dudadu_refresh", "dudadu_logout", "dudadu_api",
        "dudadu_computer_info", "dudadu_associate", "dudadu_switch_space"},
       {}},
      {"dudadu-health",
       {"dudadu_health_snapshot",
        "dudadu_speedtest",
        "dudadu_backup_state",
        "dudadu_backup_configure",
        "dudadu_backup_run",
        "dudadu_backup_cancel",
        "dudadu_storage_inventory",
        "dudadu_preferences",
        "dudadu_set_preferences",
        "dudadu_test_notification",
        "dudadu_notifications",
        "dudadu_notification_open",
        "dudadu_quit",
        "dudadu_update_snapshot",
        "dudadu_update_check",
        "dudadu_update_install",
        "dudadu_build_info",
        "dudadu_open_portal",
        "dudadu_diagnostics",
        "dudadu_pilot_action"},
       {}},
      {"dudadu-web",
       {"dudadu_web_open", "dudadu_web_reconnect", "dudadu_web_bounds", "dudadu_web_hide", "dudadu_web_show",
        "dudadu_web_action"},
       {}},
      {"remote-assist",
       {"remote_share_state", "remote_control_consent", "remote_control_release", "remote_control_status",
        "remote_attention", "remote_input", "remote_guide"},
       {}},
      {"remote-banner", {"remote_control_status", "remote_control_release"}, {}},
      {"guidance-read", {"guidance_snapshot"}, {}},
      {"agent-diagnostics", {"capture_test_frame", "probe_h264_encoder"}, {}},
      {"agent-runtime",
       {"get_device_identity", "get_enrollment_state", "get_remote_runtime", "enroll_device", "stop_local_session",
        "set_capture_paused", "set_development_role"},
       {}},
  };
}

// Makes the command part of a permission name: set_capture_paused becomes set-capture-paused,
// which is why the main window's capability can name deny-set-capture-paused.
std::string hyphenated(std::string name) {
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// The framework's permissions. Of the framework's parts only the event part offers the
// page commands of its own (listening and stopping); the other default permissions that
// the main window holds name no page-callable command in this framework.
std::vector<Permission> framework_permissions() {
  // Entries without commands are still listed so that the identifiers granted to the main window
  // can be found. Listening and stopping also exist singly, for the guidance window, which gets
  // just these two.
  return {
      {"framework:app:default", {}, {}},
      {"framework:event:default", {"plugin:event|listen", "plugin:event|unlisten"}, {}},
      {"framework:event:allow-listen", {"plugin:event|listen"}, {}},
      {"framework:event:allow-unlisten", {"plugin:event|unlisten"}, {}},
      {"framework:image:default", {}, {}},
      {"framework:menu:default", {}, {}},
      {"framework:path:default", {}, {}},
      {"framework:resources:default", {}, {}},
      {"framework:tray:default", {}, {}},
      {"framework:webview:default", {}, {}},
      {"framework:window:default", {}, {}},
      {"opener:allow-open-url", {"plugin:opener|open_url"}, {}},
  };
}

PermissionGrant grant(std::string identifier) { return PermissionGrant{std::move(identifier), {}}; }

std::vector<Capability> capabilities() {
  Capability main;
  main.identifier = "default";
  // Windows are named by their label, which for this one is set in build_app_config; a changed
  // label would leave the window without its grants.
  main.windows = {"main"};
  // Least privilege: the page of the main window never calls the device enrolment, the
  // capture pause, the role switch, the two capture diagnostics or the pilot action, so
  // they are not granted (agent-diagnostics is left out, the other four are denied).
  main.permissions = {
      grant("dudadu-auth"),
      grant("dudadu-health"),
      grant("dudadu-web"),
      grant("remote-assist"),
      grant("agent-runtime"),
      grant("deny-enroll-device"),
      grant("deny-set-capture-paused"),
      grant("deny-set-development-role"),
      grant("deny-dudadu-pilot-action"),
      grant("framework:app:default"),
      grant("framework:event:default"),
      grant("framework:image:default"),
      grant("framework:menu:default"),
      grant("framework:path:default"),
      grant("framework:resources:default"),
      grant("framework:tray:default"),
      grant("framework:webview:default"),
      grant("framework:window:default"),
      PermissionGrant{"opener:allow-open-url", {{"https://*"}, {"http://localhost:*"}, {"http://127.0.0.1:*"}}}};

  Capability guidance;
  guidance.identifier = "guidance";
  guidance.windows = {"guidance-overlay"};
  // The overlay can read its snapshot and follow events, but has none of the remote control
  // commands.
  guidance.permissions = {grant("guidance-read"), grant("framework:event:allow-listen"),
                          grant("framework:event:allow-unlisten")};

  Capability banner;
  banner.identifier = "banner";
  banner.windows = {"assist-banner"};
  // The banner can show the state of control and end it. It holds neither the consent nor the
  // input command, so it cannot start control or play events.
  banner.permissions = {grant("remote-banner")};

  return {std::move(main), std::move(guidance), std::move(banner)};
}

}  // namespace

// The commands that get an allow and a deny permission of their own. Commands that stand only in
// the program's sets, such as remote_input or the backup ones, have no such pair; to deny one of
// them singly, its name has to be added here first. The list is built at the first call and shared
// afterwards.
const std::vector<std::string>& declared_commands() {
  static const std::vector<std::string> names = {
      "dudadu_api",
      "dudadu_associate",
      "dudadu_auth_snapshot",
      "dudadu_begin_login",
      "dudadu_build_info",
      "dudadu_computer_info",
      "dudadu_diagnostics",
      "dudadu_health_snapshot",
      "dudadu_logout",
      "dudadu_notification_open",
      "dudadu_notifications",
      "dudadu_open_portal",
      "dudadu_pilot_action",
      "dudadu_preferences",
      "dudadu_quit",
      "dudadu_refresh",
      "dudadu_set_preferences",
      "dudadu_speedtest",
      "dudadu_test_notification",
      "dudadu_update_check",
      "dudadu_update_install",
      "dudadu_update_snapshot",
      "capture_test_frame",
      "enroll_device",
      "get_device_identity",
      "get_enrollment_state",
      "get_remote_runtime",
      "guidance_snapshot",
      "probe_h264_encoder",
      "set_capture_paused",
      "set_development_role",
      "stop_local_session",
  };
  return names;
}

AppConfig build_app_config(const AssetTable& assets) {
  AppConfig config;
  config.product_name = std::string(product_name);
  config.main_binary_name = "Velmo-Dudadu";
  config.version = std::string(build::version);
  config.identifier = std::string(build::bundle_identifier);
  config.package = PackageInfo{std::string(product_name), SemanticVersion{0, 5, 3, {}, {}}, "Velmo",
                               std::string(package_description_text), "velmo-remote"};

  ConfiguredWindow main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(product_name);
  main.width = 1200;
  main.height = 780;
  main.min_width = 800;
  main.min_height = 600;
  // The window starts hidden and has to be shown explicitly.
  main.visible = false;
  config.windows.push_back(std::move(main));

  config.build = BuildSettings{"http://localhost:1420/", "../dist"};
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.macos_minimum_system_version = "10.13";
  config.bundle.disk_image = DiskImageLayout{660, 400, 180, 170, 480, 170};

  config.plugins = Json::object();
  config.plugins["updater"] =
      Json{{"pubkey", ""}, {"requireSignedVersion", true}, {"windows", {{"installMode", "passive"}}}};

  config.security.content_security_policy = std::string(kContentSecurityPolicy);
  config.security.dev_content_security_policy = std::string(kDevContentSecurityPolicy);
  // These must be the identifiers that capabilities() sets, letter for letter.
  config.security.capability_refs = {"default", "guidance", "banner"};
  config.capabilities = capabilities();

  config.permissions = program_permissions();
  for (const auto& command : declared_commands()) {
    // For enroll_device this adds allow-enroll-device with the command in the allow list and,
    // next, deny-enroll-device with it in the deny list. A pair grants nothing by itself until a
    // capability names one of the two.
    config.permissions.push_back(Permission{"allow-" + hyphenated(command), {command}, {}});
    config.permissions.push_back(Permission{"deny-" + hyphenated(command), {}, {command}});
  }
  for (auto& permission : framework_permissions()) config.permissions.push_back(std::move(permission));

  // Only the address is kept, so the asset table must outlive the configuration and its copies.
  config.assets = &assets;
  // One size serves as width and height, so the default icon has to be square.
  config.default_icon = WindowIcon{assets.default_icon_size, assets.default_icon_size, assets.default_icon_rgba};
  return config;
}

// The search runs in list order and the first match wins, so a duplicate identifier further back
// has no effect. The pointer refers into the configuration's own list and is void once that list
// grows or the configuration goes; an unknown identifier gives null.
const Permission* find_permission(const AppConfig& config, std::string_view identifier) {
  for (const auto& permission : config.permissions) {
    if (permission.identifier == identifier) return &permission;
  }
  return nullptr;
}

}  // namespace velmo::core
