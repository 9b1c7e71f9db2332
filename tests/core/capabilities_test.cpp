// Which window may call which command, and the scope of the URL-opening command.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/capabilities.h"

namespace velmo::core {
namespace {

// Checks the permission model: which window label may call which command, from a local or a remote
// page, and which addresses a window may have opened. The configuration is built once, from the
// embedded assets, and shared by all the tests as a constant. One side of the model is
// granted_commands, which lists what a label may call, and the other is command_allowed, which
// decides a single call. Both are compared with fixed tables here and then with each other. The
// last tests cover the scope of URLs and the set of permissions itself.
const AppConfig& config() {
  static const AppConfig value = build_app_config(embedded_assets());
  return value;
}

// Every command the main window's page may call, in grant order.
const std::vector<std::string> kMainCommands = {"dudadu_auth_snapshot",
                                                "dudadu_begin_login",
                                                "dudadu_refresh",
                                                "dudadu_logout",
                                                "dudadu_api",
                                                "dudadu_computer_info",
                                                "dudadu_associate",
                                                "dudadu_switch_space",
                                                "dudadu_health_snapshot",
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
                                                "dudadu_web_open",
                                                "dudadu_web_reconnect",
                                                "dudadu_web_bounds",
                                                "dudadu_web_hide",
                                                "dudadu_web_show",
                                                "dudadu_web_action",
                                                "remote_share_state",
                                                "remote_control_consent",
                                                "remote_control_release",
                                                "remote_control_status",
                                                "remote_attention",
                                                "remote_input",
                                                "remote_guide",
                                                "get_device_identity",
                                                "get_enrollment_state",
                                                "get_remote_runtime",
                                                "stop_local_session",
                                                "plugin:event|listen",
                                                "plugin:event|unlisten",
                                                "plugin:opener|open_url"};

// Commands no page calls: withheld from the main window although their permissions exist.
const std::vector<std::string> kWithheld = {"enroll_device",      "set_capture_paused", "set_development_role",
                                            "capture_test_frame", "probe_h264_encoder", "dudadu_pilot_action"};

// Compares complete lists, so a command granted by accident fails just like one that is missing.
// The order counts too, since vectors are compared element by element.
TEST(Capabilities, EachWindowIsGrantedExactlyItsCommands) {
  EXPECT_EQ(granted_commands(config(), "main"), kMainCommands);
  EXPECT_EQ(granted_commands(config(), "guidance-overlay"),
            (std::vector<std::string>{"guidance_snapshot", "plugin:event|listen", "plugin:event|unlisten"}));
  // The banner gets no event commands, only the one that reads the status and the one that
  // releases control.
  EXPECT_EQ(granted_commands(config(), "assist-banner"),
            (std::vector<std::string>{"remote_control_status", "remote_control_release"}));
  // A label must match exactly. A different case, a trailing space or an empty label gets nothing,
  // and neither do the web and login windows.
  for (const char* label : {"velmo-web", "velmo-login-1", "Main", "main ", ""}) {
    EXPECT_TRUE(granted_commands(config(), label).empty()) << label;
  }
}

// Checks single decisions, including what a list per label cannot express: the origin of the page
// that calls.
TEST(Capabilities, DecisionTable) {
  struct Case {
    const char* label;
    const char* command;
    PageOrigin origin;
    bool allowed;
  };
  // A command is allowed only if the label, the origin and the name all fit. "dudadu_api" is
  // allowed to a local page in main and refused to a remote page in the same window, and its
  // upper-case spelling is refused like an unknown name.
  const Case cases[] = {
      {"main", "dudadu_api", PageOrigin::Local, true},
      {"main", "remote_input", PageOrigin::Local, true},
      {"main", "guidance_snapshot", PageOrigin::Local, false},  // exists, but not for main
      {"main", "dudadu_api", PageOrigin::Remote, false},        // a server page inside main
      {"main", "no_such_command", PageOrigin::Local, false},
      {"main", "DUDADU_API", PageOrigin::Local, false},
      {"guidance-overlay", "guidance_snapshot", PageOrigin::Local, true},
      {"guidance-overlay", "plugin:event|listen", PageOrigin::Local, true},
      {"guidance-overlay", "dudadu_health_snapshot", PageOrigin::Local, false},
      {"guidance-overlay", "plugin:opener|open_url", PageOrigin::Local, false},
      {"assist-banner", "remote_control_status", PageOrigin::Local, true},
      {"assist-banner", "remote_control_release", PageOrigin::Local, true},
      {"assist-banner", "plugin:event|listen", PageOrigin::Local, false},  // it polls
      {"assist-banner", "remote_input", PageOrigin::Local, false},
      {"velmo-web", "dudadu_auth_snapshot", PageOrigin::Local, false},
      {"velmo-login-3", "dudadu_begin_login", PageOrigin::Remote, false},
  };
  for (const auto& c : cases) {
    // The decision takes the origin before the command, while the rows list the command first.
    EXPECT_EQ(command_allowed(config(), c.label, c.origin, c.command), c.allowed) << c.label << " " << c.command;
  }
  // These are asked for in the most favourable setting, the main window with a local page, and
  // must still be refused.
  for (const auto& command : kWithheld) {
    EXPECT_FALSE(command_allowed(config(), "main", PageOrigin::Local, command)) << command;
  }
}

TEST(Capabilities, TheGrantListAndTheDecisionAgree) {
  // The web-view layer caches the grant list per label; it must say what the decision says.
  std::vector<std::string> names;
  // Gathers the names found in the allow and deny lists of all permissions, so that commands
  // granted to no window are compared too. A name that occurs twice is merely checked twice.
  for (const auto& permission : config().permissions) {
    names.insert(names.end(), permission.allow.begin(), permission.allow.end());
    names.insert(names.end(), permission.deny.begin(), permission.deny.end());
  }
  // The web window is included for its empty list: the decision must then refuse all the gathered
  // names.
  for (const char* label : {"main", "guidance-overlay", "assist-banner", "velmo-web"}) {
    const auto granted = granted_commands(config(), label);
    for (const auto& name : names) {
      const bool listed = std::find(granted.begin(), granted.end(), name) != granted.end();
      // Only a local origin is compared, because the grant list takes no origin. A caller that
      // caches the list must therefore still check the origin itself.
      EXPECT_EQ(command_allowed(config(), label, PageOrigin::Local, name), listed) << label << " " << name;
    }
  }
}

// The scope is applied to the parts of a parsed URL rather than to its text, so a permitted host
// name that merely appears somewhere in the address is not enough.
TEST(Capabilities, OpenUrlScopeIsCheckedOnTheParsedAddress) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://mon.velmo.fr/aide", true},
      {"https://example.org:8443/x?y#z", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"http://localhost/", true},
      {"http://localhost:1420/app", true},
      {"http://127.0.0.1:29300/", true},
      {"http://LOCALHOST:9/", true},
      {"http://localhost:1@evil.example/", false},  // user information: the host is evil.example
      {"http://user:pw@localhost/", false},
      {"http://@localhost/", true},  // an empty user information is none
      {"http://evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://[::1]/", false},
      {"http://localhost:99999/", false},  // not an address
      {"mailto:aide@velmo.fr", false},
      {"tel:+33100000000", false},
      {"ftp://localhost/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_url_in_scope(config(), "main", c.url), c.allowed) << c.url;
  }
  // The same address is open to main in the first row above, so these refusals come from the
  // window's label and not from the URL.
  EXPECT_FALSE(open_url_in_scope(config(), "guidance-overlay", "https://mon.velmo.fr/"));
  EXPECT_FALSE(open_url_in_scope(config(), "velmo-web", "https://mon.velmo.fr/"));
}

// Guards the size and shape of the permission set, so that adding a command means changing these
// numbers deliberately.
TEST(Capabilities, PermissionsOfTheManifest) {
  const auto& permissions = config().permissions;
  // Leaves out permissions whose identifiers begin with the framework's or the opener's prefix, so
  // that only the program's own are counted.
  const auto program = std::count_if(permissions.begin(), permissions.end(), [](const Permission& p) {
    return !p.identifier.starts_with("framework:") && !p.identifier.starts_with("opener:");
  });
  // 8 + 2 * 32 = 72. One more declared command would add its allow and deny pair and make this 74.
  EXPECT_EQ(program, 72);  // eight named, and allow-/deny- for each of the 32 declared commands
  EXPECT_EQ(declared_commands().size(), 32u);
  // The identifier is the command name with hyphens for underscores after "allow-" or "deny-".
  const Permission* allow = find_permission(config(), "allow-dudadu-api");
  const Permission* deny = find_permission(config(), "deny-dudadu-api");
  // A search that finds nothing gives a null pointer, so both results are checked before use.
  ASSERT_NE(allow, nullptr);
  ASSERT_NE(deny, nullptr);
  // A generated permission names one command, and the command itself keeps its underscores.
  EXPECT_EQ(allow->allow, std::vector<std::string>{"dudadu_api"});
  EXPECT_EQ(deny->deny, std::vector<std::string>{"dudadu_api"});
  const Permission* banner = find_permission(config(), "remote-banner");
  ASSERT_NE(banner, nullptr);
  // The same two commands, in the same order, as the banner window is granted above.
  EXPECT_EQ(banner->allow, (std::vector<std::string>{"remote_control_status", "remote_control_release"}));
  // Compares addresses, not contents. If two permissions shared an identifier, the search would
  // return the same element for both and one comparison would fail. This works only because the
  // loop and the list above use references; a copy would have another address.
  for (const auto& p : permissions) EXPECT_EQ(find_permission(config(), p.identifier), &p) << "twice: " << p.identifier;
}

}  // namespace
}  // namespace velmo::core
