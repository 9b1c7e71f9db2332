// The real program driven in its own engine by WebKitWebDriver under Xvfb: the screen tour
// of every screens*.json list (one program start, a screenshot per screen kept under
// artifacts/webkit/), the guidance overlay drawing a technician's frame inside a consented
// assistance, the footer with the version, the theme choice across a restart, a sign-in
// against the local provider that ends with the portal loaded, and the portal view's own
// engine deciding a frame of another site, a user's link to it and a page that did not load.
#include <gtest/gtest.h>

#include <thread>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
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
#include "provider/agent_routes.h"
#include "provider/provider.h"
#include "web_view/web_view_texts.h"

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
  auto frame = driver.wait_for(".dudadu-footer", kStateLimit);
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
    auto found = driver.wait_for(css, kStateLimit);
    if (!found) return std::unexpected(found.error());
    if (auto clicked = driver.click(*found); !clicked) return clicked;
  }
  return {};
}

// Waits until the element `css` finds reads `text` (its rendered text, as WebDriver reads
// it), finding it again at each look: on a busy machine an element is in the page before its
// screen is laid out, when its text still reads empty, or the page draws it anew meanwhile.
std::expected<Element, std::string> wait_for_text(WebDriver& driver, const std::string& css, const std::string& text) {
  std::string last = "not found";
  std::optional<Element> found;
  const bool shown = eventually(
      [&] {
        auto element = driver.find(css);
        if (!element) {
          last = element.error();
          return false;
        }
        auto read = driver.text(*element);
        last = read ? *read : read.error();
        if (last != text) return false;
        found = *element;
        return true;
      },
      kStateLimit);
  if (!shown) return std::unexpected(css + " reads \"" + last + "\", not \"" + text + "\"");
  return *found;
}

std::string footer_text(WebDriver& driver) {
  auto footer = driver.find(".dudadu-footer");
  if (!footer) return footer.error();
  auto text = driver.text(*footer);
  return text ? *text : text.error();
}

// An account whose user owns a client space, with `devices` as its computers.
Json owner_profile(Json devices) {
  Json profile = Json::object();
  profile["user"] = {{"id", "u-1"}, {"name", "Camille Martin"}, {"email", "camille@example.test"}};
  profile["organization"] = {{"id", "o-1"}, {"name", "Famille Martin"}, {"membershipRole", "OWNER"}};
  for (const char* list : {"organizations", "services", "equipment", "entitlements", "permissions"}) {
    profile[list] = Json::array();
  }
  profile["devices"] = std::move(devices);
  profile["technician"] = {{"available", true}};
  return profile;
}

// The session's keyring and the local provider on the built-in origin with its account
// service serving `profile`, or why one of them did not come up.
struct ServedAccount {
  OriginProvider served;
  std::unique_ptr<test::AccountService> service;
};
std::expected<ServedAccount, std::string> serve_account(DesktopSession& session, Json profile) {
  if (auto keyring = session.start_keyring(); !keyring) return std::unexpected(keyring.error());
  auto served = serve_built_in_origin();
  if (!served) return std::unexpected(served.error());
  ServedAccount account{std::move(*served), nullptr};
  account.service = std::make_unique<test::AccountService>(*account.served.provider, account.served.origin);
  account.service->set_profile(std::move(profile));
  return account;
}

// "Se connecter", the provider's sign-in page and the loopback redirect, until the header
// names the user.
std::expected<void, std::string> sign_in(WebDriver& driver, const test::AccountService& service) {
  auto button = driver.wait_for(".dudadu-connect .dudadu-primary", kStateLimit);
  if (!button) return std::unexpected(button.error());
  if (auto clicked = driver.click(*button); !clicked) return clicked;
  const auto signed_in = driver.wait_until(
      "return (document.querySelector('.dudadu-user-text') || {}).textContent?.includes('Camille Martin')",
      kStateLimit);
  if (signed_in) return {};
  return std::unexpected(
      signed_in.error() + "\nthe page says: " +
      to_json_text(driver.execute("return document.querySelector('.dudadu-main, body').innerText").value_or(Json())) +
      "\nproblems: " + testing::PrintToString(service.problems()));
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
  for (const auto& [text, major, minor, micro] : std::vector<Case>{{"1.4.2", 1, 4, 2},
                                                                   {"0.1.0", 0, 1, 0},
                                                                   {"2", 2, 0, 0},
                                                                   {"3.x.7", 3, 0, 7},
                                                                   {"", 0, 0, 0},
                                                                   {"1.2.3-rc1", 1, 2, 0}}) {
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
      {R"([{"name": "a", "ready": "#x", "steps": [{"tap": "#y"}]}])",
       "screens-bad.json#0 (a): step 0: unknown step \"tap\""},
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
  EXPECT_EQ(tour_files(tree.root()),
            (std::vector<fs::path>{tree.root() / "screens-1.json", tree.root() / "screens-2.json",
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
  std::cout << "[tour] program start " << start_ms << " ms, " << tour->size() << " screens, " << elapsed_ms(begun)
            << " ms in all\n";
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
                                  kStateLimit))
        << footer_text(driver);
    EXPECT_EQ(frame_shade(driver), "light") << "a fresh data folder starts light (the display has no dark preference)";

    auto settings = open_settings(driver);
    ASSERT_TRUE(settings) << settings.error();
    auto dark = wait_for_text(driver, "#dudadu-appearance [role=radio]:nth-child(3)", "Sombre");
    ASSERT_TRUE(dark) << dark.error();
    ASSERT_TRUE(driver.click(*dark));
    EXPECT_TRUE(driver.wait_until(root_theme + " === 'dark'", kStateLimit));
    EXPECT_EQ(frame_shade(driver), "dark");
    // The engine writes local storage a moment after the page does.
    const auto stored_from = Clock::now();
    EXPECT_TRUE(eventually([&] { return engine_files_hold(session.home() / ".local/share/velmo-dudadu", "dark"); },
                           kStateLimit));
    std::cout << "[smoke] stored after " << elapsed_ms(stored_from) << " ms\n";
    // Leave as a user does: the window's close ends the program (no status-bar host), and
    // the next start waits for it, as the single instance would hand over to it otherwise.
    ASSERT_TRUE(session.screen().request_close("Mon Velmo"));
    ASSERT_TRUE(driver.wait_until_gone(kStateLimit)) << "the program ended";
  }
  {
    WebDriver driver(session, "second.log");
    auto started = start_program(driver);
    ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "second.log");
    EXPECT_TRUE(driver.wait_until(root_theme + " === 'dark'", kStateLimit)) << "the choice came back";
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
  auto copy = wait_for_text(driver, "#dudadu-updates .health-actions .dudadu-text-button:last-child",
                            "Copier les informations de diagnostic");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(driver.click(*copy));
  const auto said = driver.wait_until(
      "return (document.querySelector('#dudadu-updates .settings-message') || {}).textContent === "
      "'Informations de diagnostic copiées.'",
      kStateLimit);
  EXPECT_TRUE(said) << "the panel says: "
                    << driver.execute("return document.querySelector('#dudadu-updates').innerText").value_or(Json());
  (void)driver.screenshot(shots / "parametres-copie-diagnostic.png");

  std::optional<Json> copied;
  const bool read = eventually(
      [&] {
        const auto text = session.clipboard_text();
        if (!text) return false;
        auto parsed = parse_json_strict(*text);
        if (parsed) copied = *parsed;
        return parsed.has_value();
      },
      kStateLimit);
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
  auto account = serve_account(session, owner_profile(Json::array()));
  ASSERT_TRUE(account) << account.error();
  auto& service = *account->service;

  WebDriver driver(session, "sign-in.log");
  auto started = start_program(driver);
  ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "sign-in.log");
  auto signed_in = sign_in(driver, service);
  if (!signed_in) {
    (void)driver.screenshot(shots / "sign-in-failed.png");
    ADD_FAILURE() << signed_in.error();
  }
  EXPECT_EQ(service.pkce_verified(), 1);
  EXPECT_EQ(service.issued_tokens().size(), 1u);

  auto help = driver.wait_for("[data-section=help]", kStateLimit);
  ASSERT_TRUE(help) << help.error();
  ASSERT_TRUE(driver.click(*help));
  EXPECT_TRUE(eventually([&] { return service.entries_used() >= 1; }, kStateLimit))
      << "entry requests: " << testing::PrintToString(service.entry_requests());
  EXPECT_TRUE(service.problems().empty()) << testing::PrintToString(service.problems());
  EXPECT_TRUE(driver.screenshot(shots / "sign-in-portal.png"));
  // The program ends while this provider still serves the port: left running, it would
  // take the next suite's provider for its own and sign out there.
  ASSERT_TRUE(session.screen().request_close("Mon Velmo"));
  EXPECT_TRUE(driver.wait_until_gone(kStateLimit)) << "the program ended";
}

// The guidance shot of the tour: the technician's guide frame as the overlay window of the
// real program draws it over the screen. The frame is shown only inside an assistance the
// user accepted, so the program goes the user's whole way first: signed in, this computer
// added to the account (its enrolment with the agent API), a session offered, consented to
// and started with a guidance grant, and the whole screen shared, which names the monitor
// the technician draws on. The provider then renews the frame with each heartbeat, as a
// technician drawing live does, and the screen is taken once the overlay shows the marks.
TEST(WebKitTour, TheGuidanceShotShowsTheTechniciansFrameOverTheScreen) {
  DesktopSession session(false);
  // The overlay is transparent: a user sees it only on a composited desktop, and the
  // program refuses guidance elsewhere. A compositing manager of the session's own.
  const auto compositor = session.launch_executable("/usr/bin/xcompmgr", {}, "xcompmgr.log");
  ASSERT_TRUE(compositor && compositor->running()) << read_text(session.root() / "xcompmgr.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it claims the compositing selection
  // The agent API numbers its devices: the first one enrolled is "device-1", the one the
  // account lists as this computer.
  auto account = serve_account(session, owner_profile(Json::array({{{"id", "device-1"}, {"name", "Ce PC"}}})));
  ASSERT_TRUE(account) << account.error();
  auto& provider = account->served.provider;
  auto& service = *account->service;
  const auto agent = test::AgentApi::install(*provider);
  const std::string code = std::string(32, 'c') + std::string(32, 'd');
  agent->add_code(code);
  provider->script(
      "POST", "/api/desktop/v1/device/enrollment",
      {.status = 200, .body = to_json_text(Json{{"enrollmentToken", code}}), .content_type = "application/json"});
  const std::string session_id = "s-guidage";
  agent->offer(session_id);
  agent->consent();
  agent->set_session_member("guidanceGrantId", "grant-guidage");
  agent->set_session_member("guidanceConsentedAtMs", 1'767'261'600'000);

  WebDriver driver(session, "guidance.log");
  auto started = start_program(driver);
  ASSERT_TRUE(started) << started.error() << "\n" << read_text(session.root() / "guidance.log");
  const auto failed = [&](const std::string& what) {
    (void)driver.screenshot(shots / "guidage-failed.png");
    return what +
           "\nthe page says: " + to_json_text(driver.execute("return document.body.innerText").value_or(Json())) +
           "\nagent refusals: " + testing::PrintToString(agent->refusals()) +
           "\naccount problems: " + testing::PrintToString(service.problems());
  };
  auto signed_in = sign_in(driver, service);
  ASSERT_TRUE(signed_in) << failed(signed_in.error());

  auto add = driver.wait_for("#dudadu-add-computer .dudadu-secondary", kStateLimit);
  ASSERT_TRUE(add) << failed(add.error());
  ASSERT_TRUE(driver.click(*add));
  ASSERT_TRUE(eventually([&] { return agent->devices().size() == 1; }, kStateLimit)) << failed("no enrolment");
  ASSERT_TRUE(eventually([&] { return agent->session().value_or(Json())["status"] == "ACTIVE"; }, kStateLimit))
      << failed("the session did not start");

  // The page's own report of a whole-screen share answers the monitor's id once the program
  // holds the started session.
  const std::string share =
      "const done = arguments[arguments.length - 1];"
      "window.__VELMO__.invoke('remote_share_state', {active: true, width: 1400, height: 900, wholeScreen: true})"
      ".then((id) => done({id}), (error) => done({error: String(error)}));";
  std::string monitor_id;
  std::string last_answer;
  const bool shared = eventually(
      [&] {
        auto answer = driver.execute_async(share);
        last_answer = answer ? to_json_text(*answer) : answer.error();
        if (!answer || !answer->is_object() || !answer->contains("id") || !(*answer)["id"].is_string()) return false;
        monitor_id = (*answer)["id"].get<std::string>();
        return true;
      },
      kStateLimit);
  ASSERT_TRUE(shared) << failed("no shared monitor: " + last_answer);

  Json items = Json::array();
  items.push_back({{"id", "cadre"}, {"kind", "RECTANGLE"}, {"x", 0.06}, {"y", 0.12}, {"endX", 0.42}, {"endY", 0.34}});
  items.push_back({{"id", "fleche"}, {"kind", "ARROW"}, {"x", 0.62}, {"y", 0.62}, {"endX", 0.45}, {"endY", 0.36}});
  items.push_back({{"id", "halo"}, {"kind", "HALO"}, {"x", 0.24}, {"y", 0.23}});
  items.push_back({{"id", "message"},
                   {"kind", "MESSAGE"},
                   {"x", 0.55},
                   {"y", 0.66},
                   {"text", "Cliquez ici pour ouvrir vos paramètres."}});
  items.push_back({{"id", "etape"},
                   {"kind", "STEP"},
                   {"x", 0.08},
                   {"y", 0.40},
                   {"text", "Choisissez « Sauvegarde »."},
                   {"step", 2}});
  agent->draw_guide_frame(Json{{"sessionId", session_id},
                               {"grantId", "grant-guidage"},
                               {"monitorId", monitor_id},
                               {"mode", "GUIDE"},
                               {"consentRecorded", true},
                               {"sequence", 0},
                               {"expiresAtMs", 0},
                               {"items", items}});

  // The guide's blue (#2680ff) drawn over the screen: the frame, the arrow and the halo.
  Picture shown;
  const bool drawn = eventually(
      [&] {
        if (!session.screen().window_shown("Velmo · Guide")) return false;
        shown = session.screen().screen_picture();
        return shown.pixels_near(0x26, 0x80, 0xff, 24) > 2000;
      },
      kStateLimit);
  const fs::path shot = shots / "guidage.png";
  shown.save_png(shot);
  EXPECT_TRUE(drawn) << failed("the overlay did not draw the frame") << "\nlast screen: " << shot;
  agent->draw_guide_frame(std::nullopt);
  ASSERT_TRUE(session.screen().request_close("Mon Velmo"));
  EXPECT_TRUE(driver.wait_until_gone(kStateLimit)) << "the program ended";
}

// ---- The portal view ------------------------------------------------------------------

std::string seen_requests(const test::Provider& provider) {
  std::string seen;
  for (const auto& request : provider.requests()) seen += request.method + " " + request.path + "; ";
  return seen;
}

// The portal tab of the help section, which opens the portal view over its placeholder.
std::expected<void, std::string> open_help_portal(WebDriver& driver) {
  auto help = driver.wait_for("[data-section=help]", kStateLimit);
  if (!help) return std::unexpected(help.error());
  return driver.click(*help);
}

// Where the portal view lies in the main window: its placeholder's box in the page.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};
std::expected<Area, std::string> portal_area(WebDriver& driver) {
  auto box = driver.wait_until(
      "const place = document.querySelector('#dudadu-web');"
      "if (!place) return null;"
      "const r = place.getBoundingClientRect();"
      "return r.width > 200 && r.height > 200 ? {x: r.left, y: r.top, width: r.width, height: r.height} : null;",
      kStateLimit);
  if (!box) return std::unexpected(box.error());
  return Area{(*box)["x"].get<int>(), (*box)["y"].get<int>(), (*box)["width"].get<int>(), (*box)["height"].get<int>()};
}

// From now on the page keeps every location the portal view reports, in window.__locations.
std::expected<void, std::string> record_portal_locations(WebDriver& driver) {
  auto listening = driver.execute_async(
      "const done = arguments[arguments.length - 1]; window.__locations = [];"
      "window.__VELMO__.listen('dudadu:web-location', (e) => window.__locations.push(e.payload))"
      ".then(() => done(true), (error) => done(String(error)));");
  if (!listening) return std::unexpected(listening.error());
  if (*listening != Json(true)) return std::unexpected(to_json_text(*listening));
  return {};
}
Json portal_locations(WebDriver& driver) {
  return driver.execute("return window.__locations;").value_or(Json("no answer"));
}

// The text a user gets by clicking into the portal view, selecting all and copying it.
std::string copied_view_text(DesktopSession& session, const Area& area) {
  if (!session.screen().click(main_window_title, area.x + area.width / 2, area.y + area.height / 2)) return "";
  std::this_thread::sleep_for(200ms);
  if (!session.screen().type(main_window_title, {"Control_L+a", "Control_L+c"})) return "";
  std::this_thread::sleep_for(200ms);
  std::string text = session.clipboard_text().value_or("");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  return text;
}

// The program signed in against the local provider in a session of its own, with the
// page recording the portal's location reports; the program ends with the case.
class WebKitPortal : public ::testing::Test {
 protected:
  void start_signed_in(const std::string& log_name) {
    log_ = session_.root() / log_name;
    auto served = serve_account(session_, owner_profile(Json::array()));
    ASSERT_TRUE(served) << served.error();
    account_ = std::move(*served);
    driver_ = std::make_unique<WebDriver>(session_, log_name);
    auto started = start_program(*driver_);
    ASSERT_TRUE(started) << started.error() << "\n" << read_text(log_);
    auto signed_in = sign_in(*driver_, service());
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto listening = record_portal_locations(*driver_);
    ASSERT_TRUE(listening) << listening.error();
  }
  void TearDown() override {
    if (driver_ == nullptr || !driver_->started()) return;
    // The program ends while this provider still serves the port (see the sign-in case).
    EXPECT_TRUE(session_.screen().request_close(main_window_title));
    EXPECT_TRUE(driver_->wait_until_gone(kStateLimit)) << "the program ended";
    EXPECT_TRUE(service().problems().empty()) << testing::PrintToString(service().problems());
  }
  test::AccountService& service() { return *account_->service; }
  test::Provider& provider() { return *account_->served.provider; }
  WebDriver& driver() { return *driver_; }

  DesktopSession session_{false};
  fs::path log_;
  std::optional<ServedAccount> account_;
  std::unique_ptr<WebDriver> driver_;
};

// A portal page with a frame of another site (a map, a video, a payment form) shows in the
// view without the system being handed anything, and the frame's site is not loaded; the
// user's click on the page's link to that site hands exactly that address to the desktop's
// default application.
TEST_F(WebKitPortal, AFrameOfAnotherSiteStaysInThePageAndAUsersLinkGoesToTheSystem) {
  const auto begun = Clock::now();
  session_.record_opened_addresses();
  // The other site: another origin on loopback, which the frame and the link name.
  const auto other = test::Provider::start();
  ASSERT_NE(other, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_signed_in("portal-frames.log"));
  service().embed_foreign_site(other->origin());
  ASSERT_TRUE(open_help_portal(driver()));
  const auto loaded = driver().wait_until("return window.__locations.length > 0", kStateLimit);
  ASSERT_TRUE(loaded) << loaded.error() << "\nentry requests: " << testing::PrintToString(service().entry_requests());
  const auto area = portal_area(driver());
  ASSERT_TRUE(area) << area.error();
  // A hand-over to the system starts a process: a moment for one that the page's load made.
  std::this_thread::sleep_for(1s);
  const fs::path shot = shots / "portal-frame-other-site.png";
  session_.screen().window_colours(main_window_title, &shot);
  EXPECT_EQ(session_.opened_addresses(), std::vector<std::string>{}) << "the page's own frame opened nothing";
  EXPECT_TRUE(other->requests().empty()) << "the frame of the other site is not loaded";

  // The link lies across the top of the page: the user clicks it.
  ASSERT_TRUE(session_.screen().click(main_window_title, area->x + area->width / 2, area->y + 80));
  EXPECT_TRUE(eventually([&] { return !session_.opened_addresses().empty(); }, kStateLimit))
      << "nothing handed to the system";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session_.opened_addresses(), std::vector<std::string>{other->origin() + "/ailleurs"});
  EXPECT_TRUE(other->requests().empty()) << "the view itself does not go to the other site";
  std::cout << "[portal] frames " << elapsed_ms(begun) << " ms\n";
}

// A portal page whose connection ends before any answer is no signed-in page: the page
// hears of no portal location, the view shows the program's French text (what a user
// selecting and copying it reads) instead of the engine's own error page, and the next
// opening asks the provider for a new entry, whose page then loads.
TEST_F(WebKitPortal, AFailedPortalLoadIsNoSignedInPageAndTheViewSaysSoInFrench) {
  const auto begun = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start_signed_in("portal-failed.log"));
  service().set_knob(test::AccountKnob::PortalHangsUp);
  ASSERT_TRUE(open_help_portal(driver()));
  ASSERT_TRUE(eventually([&] { return service().entries_used() == 1; }, kStateLimit))
      << "entry requests: " << testing::PrintToString(service().entry_requests());
  const auto area = portal_area(driver());
  ASSERT_TRUE(area) << area.error();

  std::string shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = copied_view_text(session_, *area);
        return shown == web_view::page_unavailable_text;
      },
      kStateLimit))
      << "the view says: " << shown << "\nthe provider saw: " << seen_requests(provider()) << "\n"
      << read_text(log_);
  // A click ends the selection the copy made, for the screenshot.
  (void)session_.screen().click(main_window_title, area->x + 20, area->y + 20);
  std::this_thread::sleep_for(300ms);
  const fs::path shot = shots / "portal-load-failed.png";
  session_.screen().window_colours(main_window_title, &shot);
  EXPECT_EQ(portal_locations(driver()), Json::array()) << "a failed load is no portal location";
  EXPECT_EQ(service().entry_requests().size(), 1u);

  // Back home and to the portal again: not signed in there, the view asks for a new entry.
  service().set_knob(test::AccountKnob::None);
  ScreenTour tour(driver(), shots);
  ASSERT_TRUE(tour.home());
  ASSERT_TRUE(open_help_portal(driver()));
  EXPECT_TRUE(eventually([&] { return service().entry_requests().size() == 2; }, kStateLimit))
      << "entry requests: " << testing::PrintToString(service().entry_requests());
  const auto loaded = driver().wait_until("return window.__locations.length > 0", kStateLimit);
  EXPECT_TRUE(loaded) << loaded.error();
  std::cout << "[portal] failed load " << elapsed_ms(begun) << " ms\n";
}

}  // namespace
}  // namespace velmo::e2e
