// The real program driven in its own engine by WebKitWebDriver under Xvfb: the screen tour
// of every screens*.json list (one program start, a screenshot per screen kept under
// artifacts/webkit/), the footer with the version, the theme choice across a restart, and a
// sign-in against the local provider that ends with the portal loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include "build_config.h"
#include "common/url.h"
#include "core/arguments.h"
#include "core/server_origin.h"
#include "e2e/origin_provider.h"
#include "e2e/webkit/tour.h"
#include "e2e/webkit/webdriver.h"
#include "platform/linux/webview/automation.h"
#include "provider/account_service.h"
#include "provider/provider.h"

namespace velmo::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path tour_folder = VELMO_WEBKIT_TOUR_DIR;
const fs::path shots = fs::path(VELMO_ARTIFACTS_DIR) / "webkit";

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The program under a driver session, on the desktop session's home.
std::expected<void, std::string> start_program(WebDriver& driver) {
  auto started = driver.start(VELMO_APP_EXECUTABLE, {std::string(core::kAutomationSwitch)});
  if (!started) return started;
  auto frame = driver.wait_for(".dudadu-footer", 20s);
  if (!frame) return std::unexpected(frame.error());
  return {};
}

// True when a file the engine keeps under `folder` holds `value` (local storage keeps its
// values as UTF-16 in SQLite; a committed write is in its journal already).
bool engine_files_hold(const fs::path& folder, const std::string& value) {
  std::string wide;
  for (const char c : value) wide += std::string{c, '\0'};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file(error) || it->file_size(error) > 16 * 1024 * 1024) continue;
    const std::string bytes = read_text(it->path());
    if (bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// The user button, then the tab "Paramètres".
std::expected<void, std::string> open_settings(WebDriver& driver) {
  for (const std::string css : {".dudadu-user", "#dudadu-tab-account-settings"}) {
    auto found = driver.wait_for(css, 10s);
    if (!found) return std::unexpected(found.error());
    if (auto clicked = driver.click(*found); !clicked) return clicked;
  }
  return {};
}

std::string footer_text(WebDriver& driver) {
  auto footer = driver.find(".dudadu-footer");
  if (!footer) return footer.error();
  auto text = driver.text(*footer);
  return text ? *text : text.error();
}

// ---- The switch and the session's application info -----------------------------------

TEST(WebKitAutomation, TheSwitchCountsOnlyAsAWholeArgumentAndOnlyWhereTheBuildAllowsIt) {
  using core::AutomationSwitch;
  struct Case {
    std::vector<std::string> arguments;
    bool allowed;
    AutomationSwitch expected;
  };
  const std::vector<Case> cases{
      {{"velmo-dudadu", "--automation"}, true, AutomationSwitch::On},
      {{"velmo-dudadu", "--background", "--automation"}, true, AutomationSwitch::On},
      {{"velmo-dudadu", "--automation"}, false, AutomationSwitch::Refused},
      {{"velmo-dudadu"}, true, AutomationSwitch::Absent},
      {{}, true, AutomationSwitch::Absent},
      {{"velmo-dudadu", "--automation=1"}, true, AutomationSwitch::Absent},
      {{"velmo-dudadu", "-automation"}, true, AutomationSwitch::Absent},
      {{"--automation"}, true, AutomationSwitch::Absent},  // the program's own name
  };
  for (const auto& [arguments, allowed, expected] : cases) {
    EXPECT_EQ(core::read_automation_switch(arguments, allowed), expected)
        << testing::PrintToString(arguments) << " allowed " << allowed;
  }
}

TEST(WebKitAutomation, OnlyTheDrivenWindowsOwnViewIsMadeForTheDriverAndTheVersionReads) {
  platform::AutomationOptions options{true, "main", "Mon Velmo", "1.4.2"};
  EXPECT_TRUE(platform::webview::controlled_by_automation(options, "main", false));
  EXPECT_FALSE(platform::webview::controlled_by_automation(options, "main", true)) << "the portal view over it";
  EXPECT_FALSE(platform::webview::controlled_by_automation(options, "login", false));
  options.enabled = false;
  EXPECT_FALSE(platform::webview::controlled_by_automation(options, "main", false));

  struct Case {
    std::string text;
    std::uint64_t major, minor, micro;
  };
  for (const auto& [text, major, minor, micro] : std::vector<Case>{
           {"1.4.2", 1, 4, 2}, {"0.1.0", 0, 1, 0}, {"2", 2, 0, 0}, {"3.x.7", 3, 0, 7}, {"", 0, 0, 0}, {"1.2.3-rc1", 1, 2, 0}}) {
    const auto version = platform::webview::parse_application_version(text);
    EXPECT_EQ(version.major, major) << text;
    EXPECT_EQ(version.minor, minor) << text;
    EXPECT_EQ(version.micro, micro) << text;
  }
}

// ---- The lists ---------------------------------------------------------------------------

TEST(WebKitTour, TheListsReadStrictlyAndNameTheEntryAtFault) {
  TempTree tree;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tree.root() / name) << text;
    return tree.root() / name;
  };
  struct Case {
    std::string text;
    std::string message;  // a part of the refusal
  };
  const std::vector<Case> refused{
      {R"([{"name": "a", "ready": "#x", "steps": [{"tap": "#y"}]}])", "screens-bad.json#0 (a): step 0: unknown step \"tap\""},
      {R"([{"name": "a", "ready": "#x"}, {"name": "b"}])", "screens-bad.json#1 (b): \"ready\""},
      {R"([{"name": "../a", "ready": "#x"}])", "screens-bad.json#0 (../a): \"name\""},
      {R"([{"name": "a", "ready": "#x", "steps": [{"type": ["#y"]}]}])", "step 0: step \"type\" takes"},
      {R"([{"name": "a", "ready": "#x", "steps": [{"click": "#y", "wait": "#z"}]}])", "one member"},
      {R"([{"name": "a", "ready": "#x", "steps": [{"home": false}]}])", "\"home\" takes true"},
      {R"([{"name": "a", "ready": "#x", "steps": [{"key": "F13"}]}])", "unknown key"},
      {R"([{"name": "a", "ready": "#x", "wait": "#y"}])", "unknown member \"wait\""},
      {R"({"name": "a"})", "a list of screens"},
      {R"([{"name": "a", "ready": "#x"}] trailing)", "not JSON"},
  };
  for (const auto& [text, message] : refused) {
    const auto read = read_tour_file(write("screens-bad.json", text));
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(message), std::string::npos) << read.error();
  }

  const auto first = write("screens-1.json", R"([{"name": "a", "ready": "#a", "steps": [
      {"click": "#b"}, {"type": ["#c", "texte é"]}, {"wait": "#d"}, {"script": "return 1"}, {"home": true},
      {"key": "Escape"}]}, {"name": "b", "ready": "#b"}])");
  const auto tour = read_tour({first});
  ASSERT_TRUE(tour) << tour.error();
  ASSERT_EQ(tour->size(), 2u);
  ASSERT_EQ((*tour)[0].steps.size(), 6u);
  EXPECT_EQ((*tour)[0].steps[1].kind, TourStep::Kind::Type);
  EXPECT_EQ((*tour)[0].steps[1].text, "texte é");
  EXPECT_TRUE((*tour)[1].steps.empty());
  const auto second = write("screens-2.json", R"([{"name": "b", "ready": "#other"}])");
  const auto twice = read_tour({first, second});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("screens-2.json#0 (b): the name \"b\" is taken by screens-1.json#1"), std::string::npos)
      << twice.error();

  write("screens.txt", "[]");
  write("other.json", "[]");
  EXPECT_EQ(tour_files(tree.root()), (std::vector<fs::path>{tree.root() / "screens-1.json",
                                                           tree.root() / "screens-2.json",
                                                           tree.root() / "screens-bad.json"}));
}

TEST(WebKitTour, TheProjectsListsRead) {
  const auto files = tour_files(tour_folder);
  ASSERT_FALSE(files.empty()) << tour_folder;
  const auto tour = read_tour(files);
  ASSERT_TRUE(tour) << tour.error();
  EXPECT_FALSE(tour->empty());
}

// ---- The real program ----------------------------------------------------------------

// One start of the program walks every screen of every list.
TEST(WebKitTour, EveryListedScreenShowsInTheProgramsOwnEngine) {
  const auto tour = read_tour(tour_files(tour_folder));
  ASSERT_TRUE(tour) << tour.error();
  // The sign-in failure screen needs the built-in origin unanswered: the port's turn keeps
  // the sign-in window off any other suite's provider.
  const auto turn = built_in_origin_turn();
  ASSERT_NE(turn, nullptr);
  const auto begun = Clock::now();
  DesktopSession session(false);
  WebDriver driver(session);
  auto started = start_program(driver);
  ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "webdriver.log");
  const auto start_ms = elapsed_ms(begun);

  ScreenTour walk(driver, shots);
  for (const auto& screen : *tour) {
    const auto visit_begun = Clock::now();
    auto visited = walk.visit(screen);
    if (!visited) {
      ADD_FAILURE() << visited.error();
      (void)driver.screenshot(shots / (screen.name + "-failed.png"));
      continue;
    }
    EXPECT_TRUE(fs::file_size(shots / (screen.name + ".png")) > 1000) << screen.name;
    std::cout << "[tour] " << screen.name << " " << elapsed_ms(visit_begun) << " ms\n";
  }
  std::cout << "[tour] program start " << start_ms << " ms, " << tour->size() << " screens, "
            << elapsed_ms(begun) << " ms in all\n";
}

// The frame shows the footer with the version, and the dark theme chosen in "Paramètres"
// is the theme of the next start on the same data folder.
TEST(WebKitSmoke, TheFooterShowsTheVersionAndTheDarkThemeSurvivesARestart) {
  const auto begun = Clock::now();
  DesktopSession session(false);
  const std::string version_line = "Mon Velmo " + std::string(build::version);
  const std::string root_theme = "return document.documentElement.getAttribute('data-dudadu-theme')";
  // "dark" or "light" from the frame's background as the engine computes it ("rgb(r, g, b)"),
  // or what went wrong.
  const auto frame_shade = [](WebDriver& driver) -> std::string {
    auto frame = driver.find(".dudadu");
    if (!frame) return frame.error();
    auto colour = driver.css_value(*frame, "background-color");
    if (!colour) return colour.error();
    int red = 0, green = 0, blue = 0;
    if (std::sscanf(colour->c_str(), "rgb(%d, %d, %d)", &red, &green, &blue) != 3) return "unread colour " + *colour;
    return red + green + blue < 3 * 80 ? "dark" : "light";
  };
  {
    WebDriver driver(session, "first.log");
    auto started = start_program(driver);
    ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "first.log");
    EXPECT_TRUE(driver.wait_until("return document.querySelector('.dudadu-footer').textContent.includes(" +
                                      to_json_text(Json(version_line)) + ")",
                                  10s))
        << footer_text(driver);
    EXPECT_EQ(frame_shade(driver), "light") << "a fresh data folder starts light (the display has no dark preference)";

    auto settings = open_settings(driver);
    ASSERT_TRUE(settings) << settings.error();
    auto dark = driver.wait_for("#dudadu-appearance [role=radio]:nth-child(3)", 10s);
    ASSERT_TRUE(dark) << dark.error();
    EXPECT_EQ(driver.text(*dark).value_or(""), "Sombre");
    ASSERT_TRUE(driver.click(*dark));
    EXPECT_TRUE(driver.wait_until(root_theme + " === 'dark'", 10s));
    EXPECT_EQ(frame_shade(driver), "dark");
    // The engine writes local storage a moment after the page does.
    const auto stored_from = Clock::now();
    EXPECT_TRUE(eventually([&] { return engine_files_hold(session.home() / ".local/share/velmo-dudadu", "dark"); }, 15s));
    std::cout << "[smoke] stored after " << elapsed_ms(stored_from) << " ms\n";
    // Leave as a user does: the window's close ends the program (no status-bar host), and
    // the next start waits for it, as the single instance would hand over to it otherwise.
    ASSERT_TRUE(session.screen().request_close("Mon Velmo"));
    ASSERT_TRUE(driver.wait_until_gone(15s)) << "the program ended";
  }
  {
    WebDriver driver(session, "second.log");
    auto started = start_program(driver);
    ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "second.log");
    EXPECT_TRUE(driver.wait_until(root_theme + " === 'dark'", 10s)) << "the choice came back";
    EXPECT_EQ(frame_shade(driver), "dark");
    EXPECT_TRUE(driver.screenshot(shots / "smoke-dark-after-restart.png"));
  }
  std::cout << "[smoke] two starts " << elapsed_ms(begun) << " ms\n";
}

// "Copier les informations de diagnostic" reaches the system clipboard in the program's own
// engine, which refuses a write that starts after the click's gesture was spent on the
// journal's read: xclip reads the display's clipboard back while the program owns it.
TEST(WebKitClipboard, TheDiagnosticCopyReachesTheSystemClipboard) {
  DesktopSession session(false);
  WebDriver driver(session, "clipboard.log");
  auto started = start_program(driver);
  ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "clipboard.log");
  auto settings = open_settings(driver);
  ASSERT_TRUE(settings) << settings.error();
  auto copy = driver.wait_for("#dudadu-updates .health-actions .dudadu-text-button:last-child", 10s);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(driver.text(*copy).value_or(""), "Copier les informations de diagnostic");
  ASSERT_TRUE(driver.click(*copy));
  const auto said = driver.wait_until(
      "return (document.querySelector('#dudadu-updates .settings-message') || {}).textContent === "
      "'Informations de diagnostic copiées.'",
      10s);
  EXPECT_TRUE(said) << "the panel says: "
                    << driver.execute("return document.querySelector('#dudadu-updates').innerText").value_or(Json());
  (void)driver.screenshot(shots / "parametres-copie-diagnostic.png");

  std::optional<Json> copied;
  const bool read = eventually(
      [&] {
        const auto out = session.root() / "clipboard.txt";
        std::error_code ignored;
        fs::remove(out, ignored);
        auto xclip = session.launch_executable("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, "clipboard.txt");
        if (xclip->wait_for_exit(5s) != 0) return false;
        auto parsed = parse_json_strict(read_text(out));
        if (parsed) copied = *parsed;
        return parsed.has_value();
      },
      10s);
  ASSERT_TRUE(read && copied) << "the clipboard holds: " << read_text(session.root() / "clipboard.txt");
  EXPECT_EQ(copied->value("application", ""), "Mon Velmo");
  EXPECT_EQ(copied->value("appVersion", ""), std::string(build::version));
  ASSERT_TRUE(copied->contains("events"));
  EXPECT_TRUE((*copied)["events"].is_array());
}

// The program as the demo runs it: the sign-in window loads the local provider's pages (the
// test build's engine takes its certificate), the loopback redirect signs the user in with
// a key store on the session's own keyring, and the portal view opens its entry address.
TEST(WebKitSignIn, TheProgramSignsInAgainstTheLocalProviderAndOpensThePortal) {
  DesktopSession session(false);
  auto keyring = session.start_keyring();
  ASSERT_TRUE(keyring) << keyring.error();
  auto served = serve_built_in_origin();
  ASSERT_TRUE(served) << served.error();
  auto& provider = served->provider;
  test::AccountService service(*provider, served->origin);
  Json profile = Json::object();
  profile["user"] = {{"id", "u-1"}, {"name", "Camille Martin"}, {"email", "camille@example.test"}};
  profile["organization"] = {{"id", "o-1"}, {"name", "Famille Martin"}, {"membershipRole", "OWNER"}};
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    profile[list] = Json::array();
  }
  profile["technician"] = {{"available", true}};
  service.set_profile(profile);

  WebDriver driver(session, "sign-in.log");
  auto started = start_program(driver);
  ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "sign-in.log");
  auto button = driver.wait_for(".dudadu-connect .dudadu-primary", 10s);
  ASSERT_TRUE(button) << button.error();
  ASSERT_TRUE(driver.click(*button));
  const auto signed_in = driver.wait_until(
      "return (document.querySelector('.dudadu-user-text') || {}).textContent?.includes('Camille Martin')", 30s);
  if (!signed_in) {
    (void)driver.screenshot(shots / "sign-in-failed.png");
    ADD_FAILURE() << signed_in.error() << "\nthe page says: "
                  << driver.execute("return document.querySelector('.dudadu-main, body').innerText").value_or(Json())
                  << "\nproblems: " << testing::PrintToString(service.problems());
  }
  EXPECT_EQ(service.pkce_verified(), 1);
  EXPECT_EQ(service.issued_tokens().size(), 1u);

  auto help = driver.wait_for("[data-section=help]", 10s);
  ASSERT_TRUE(help) << help.error();
  ASSERT_TRUE(driver.click(*help));
  EXPECT_TRUE(eventually([&] { return service.entries_used() >= 1; }, 20s))
      << "entry requests: " << testing::PrintToString(service.entry_requests());
  EXPECT_TRUE(service.problems().empty()) << testing::PrintToString(service.problems());
  EXPECT_TRUE(driver.screenshot(shots / "sign-in-portal.png"));
  // The program ends while this provider still serves the port: left running, it would
  // take the next suite's provider for its own and sign out there.
  ASSERT_TRUE(session.screen().request_close("Mon Velmo"));
  EXPECT_TRUE(driver.wait_until_gone(15s)) << "the program ended";
}

}  // namespace
}  // namespace velmo::e2e
