// The application configuration: everything the web-view framework needs before the first
// window exists, compiled in as one read-only value (identity, package, the main window,
// build and bundle settings, plugin settings, the security policies, capabilities and
// permissions, and the embedded assets).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/assets.h"

namespace velmo::core {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty: none
  std::string build_metadata;  // empty: none
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A window the framework creates by itself when the event loop is ready.
struct ConfiguredWindow {
  std::string label;
  std::string page;  // a page of the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;  // 0: no minimum
  double min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool always_on_top = false;
  bool transparent = false;
};

struct BuildSettings {
  std::string dev_url;        // only a development build loads its pages from there
  std::string frontend_dist;  // the folder whose files became the embedded assets
};

struct DiskImageLayout {
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  std::int32_t app_x = 0;
  std::int32_t app_y = 0;
  std::int32_t applications_link_x = 0;
  std::int32_t applications_link_y = 0;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  DiskImageLayout disk_image;
};

// An allowed entry of a permission's scope: a URL pattern where "*" stands for any host or
// any port ("https://*", "http://localhost:*"). It is matched on the parsed address.
struct UrlScopeEntry {
  std::string url;
};

// A named group of commands. Framework permissions name framework commands
// ("plugin:event|listen"), the program's own name program commands.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A permission as a capability grants it, with the scope it hands to the command.
struct PermissionGrant {
  std::string identifier;
  std::vector<UrlScopeEntry> allow_scope;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // exact labels
  std::vector<PermissionGrant> permissions;
  bool local_only = true;  // applies only to pages served from the embedded assets
};

struct SecuritySettings {
  std::string content_security_policy;
  std::string dev_content_security_policy;
  std::vector<std::string> capability_refs;  // the capabilities in force, in order
  bool isolation = false;
  bool freeze_prototype = false;
  bool macos_private_api = true;
};

// An RGBA image, row by row.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view rgba;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<ConfiguredWindow> windows;
  BuildSettings build;
  BundleSettings bundle;
  Json plugins;  // plugin name -> settings object
  SecuritySettings security;
  std::vector<Capability> capabilities;
  // The program's permissions and the framework's, looked up by identifier.
  std::vector<Permission> permissions;
  const AssetTable* assets = nullptr;
  // For windows that have none of their own; the status-bar icon shows it too.
  WindowIcon default_icon;
};

// The production and development content security policies, exactly.
extern const std::string_view kContentSecurityPolicy;
extern const std::string_view kDevContentSecurityPolicy;

// The program's commands that the build declares (each has an allow-/deny- permission).
const std::vector<std::string>& declared_commands();

// Builds the configuration around the asset table; only allocates and fills.
AppConfig build_app_config(const AssetTable& assets);

// Looks a permission up by identifier; nullptr when unknown.
const Permission* find_permission(const AppConfig& config, std::string_view identifier);

}  // namespace velmo::core
