// The compiled-in configuration: identity, the main window, the policies, the plugin
// settings, and the bridge script's escaping of what native code sends to pages.
#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/assets.h"
#include "platform/linux/webview/bridge_script.h"
#include "platform/linux/webview/gtk_web_view_host.h"
#include "platform/web_view.h"

namespace velmo {
namespace {

// The expected values are literals, so a release has to update them here as well. The version is
// held twice, as the text "0.5.3" and as a parsed number whose minor part is 5, and both must move
// together.
TEST(AppConfig, IdentityWindowAndSecuritySettings) {
  const core::AppConfig config = core::build_app_config(core::embedded_assets());
  EXPECT_EQ(config.product_name, "Mon Velmo");
  EXPECT_EQ(config.main_binary_name, "Velmo-Dudadu");
  EXPECT_EQ(config.version, "0.5.3");
  EXPECT_EQ(config.identifier, "fr.velmo.dudadu");
  EXPECT_EQ(config.package.description, "Velmo Dudadu · Mon Velmo et assistance intégrée");
  EXPECT_EQ(config.package.package_name, "velmo-remote");
  EXPECT_EQ(config.package.version.minor, 5u);

  // Fatal on purpose: front() on an empty vector is undefined, so the test must stop here if no
  // window is configured.
  ASSERT_EQ(config.windows.size(), 1u);
  const core::ConfiguredWindow& main = config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Mon Velmo");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 780);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.visible) << "nothing may show before the set-up hook decides";
  EXPECT_TRUE(main.resizable && main.decorations && main.closable);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.fullscreen);

  // The lengths change with any added or removed character. The development policy is pinned by
  // its length alone, while the other one is also compared word for word below.
  EXPECT_EQ(config.security.content_security_policy.size(), 260u);
  EXPECT_EQ(config.security.dev_content_security_policy.size(), 310u);
  // Adjacent literals join into one string, so the space ending a piece, as after "asset:", is
  // part of the policy.
  EXPECT_EQ(config.security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
            "http://asset.localhost; media-src 'self' blob:; connect-src ipc: http://ipc.localhost; object-src "
            "'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
  // Vector equality makes the order count as well as the names.
  EXPECT_EQ(config.security.capability_refs, (std::vector<std::string>{"default", "guidance", "banner"}));
  EXPECT_FALSE(config.security.freeze_prototype);
  // Compared as text, so key order and the absence of spaces matter too.
  EXPECT_EQ(to_json_text(config.plugins),
            R"({"updater":{"pubkey":"","requireSignedVersion":true,"windows":{"installMode":"passive"}}})");
  // Compares addresses: the configuration must point at the one embedded set, not at a copy.
  EXPECT_EQ(config.assets, &core::embedded_assets());

  // The default window icon: 32 by 32 RGBA, made at build time, not blank.
  EXPECT_EQ(config.default_icon.width, 32u);
  EXPECT_EQ(config.default_icon.height, 32u);
  // 32 × 32 pixels × 4 bytes = 4096.
  ASSERT_EQ(config.default_icon.rgba.size(), 4096u);
  // npos would mean that every byte is zero.
  EXPECT_NE(config.default_icon.rgba.find_first_not_of('\0'), std::string_view::npos);
}

TEST(AppConfig, LocalPageAddresses) {
  EXPECT_EQ(platform::local_page_url("index.html"), "velmo://localhost/index.html");
  // A leading slash is not doubled, and the query is kept.
  EXPECT_EQ(platform::local_page_url("/index.html?overlay=guide"), "velmo://localhost/index.html?overlay=guide");
  // After "localhost" the address may end, or go on with "/" or "?".
  for (const char* url :
       {"velmo://localhost/index.html", "velmo://localhost", "velmo://localhost?x", "velmo://localhost/"}) {
    EXPECT_TRUE(platform::is_local_page_url(url)) << url;
  }
  // A bare prefix test would accept the first two: in "localhost@evil" the part before "@" is user
  // information and the host is "evil".
  for (const char* url : {"velmo://localhost.evil/", "velmo://localhost@evil/", "velmo://other/", "https://localhost/",
                          "http://velmo://localhost/", ""}) {
    EXPECT_FALSE(platform::is_local_page_url(url)) << url;
  }
}

TEST(BridgeScript, PayloadsCannotBreakOutOfTheScript) {
  // U+2028 and U+2029 are legal in JSON but ended a line inside older JavaScript string literals.
  // The "é" key checks that keys are escaped as well as values.
  const Json payload = {{"text", "</script><script>alert(1)</script>"}, {"lines", "a\u2028b\u2029c\n"}, {"é", "ü"}};
  const std::string text = platform::webview::script_safe_json(payload);
  EXPECT_EQ(text.find('<'), std::string::npos);
  // Read as unsigned char because, where char is signed, bytes from 0x80 up would be negative and
  // pass the comparison.
  for (const unsigned char c : text) EXPECT_LT(c, 0x80) << text;
  EXPECT_NE(text.find("\\u2028"), std::string::npos);
  EXPECT_EQ(parse_json_strict(text).value(), payload) << "it is still the same JSON";

  // The quote in the event name must come out as \" so that the name stays inside its string
  // literal and ");alert(1);//" remains text.
  const std::string call = platform::webview::emit_script("velmo-guidance\");alert(1);//", payload);
  EXPECT_TRUE(call.starts_with("window.__VELMO_EMIT__ && window.__VELMO_EMIT__(\"velmo-guidance\\\");alert(1);//\", "));
  // Invalid UTF-8 from the system is replaced, not thrown.
  EXPECT_NO_THROW(platform::webview::script_safe_json(Json(std::string("\xff\xfe"))));

  const std::string script = platform::webview::bridge_script("guidance-\"overlay</script>", "0123abcd");
  EXPECT_NE(script.find(R"(const label = "guidance-\"overlay\u003c/script>";)"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.velmo"), std::string::npos);
  // The flag picks the key that carries the payload: "error" for false, "value" for true.
  EXPECT_EQ(platform::webview::reply_text(false, Json("Non")), R"({"ok":false,"error":"Non"})");
  EXPECT_EQ(platform::webview::reply_text(true, Json::array({1})), R"({"ok":true,"value":[1]})");
}

// Only the platform part in the first parentheses changes; the engine and version numbers pass
// through.
TEST(BridgeScript, LocalWindowsPresentTheMacFormOfTheEngineUserAgent) {
  EXPECT_EQ(
      platform::macos_user_agent(
          "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15"),
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 "
      "Safari/605.1.15");
  // Text with no platform part to replace still yields a Macintosh agent.
  EXPECT_NE(platform::macos_user_agent("garbage").find("Macintosh"), std::string::npos);
}

}  // namespace
}  // namespace velmo
