// The account and the portal on the real web engine under Xvfb, against the local provider
// serving the program's built-in origin: sign-in through the "Connexion Velmo" window and
// the loopback redirect, the portal view with its entry address, links and page events, a
// restart that restores the session, and the sign-out with its revocation.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/sign_out.h"
#include "common/url.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/assets.h"
#include "core/dispatcher.h"
#include "managed_states.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "auth/session_restore.h"
#include "core/web_view_inputs.h"
#include "e2e/harness.h"
#include "e2e/origin_provider.h"
#include "modules.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/memory_key_store.h"
#include "platform/fake/url_opener.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/webview/gtk_web_view_host.h"
#include "provider/account_service.h"
#include "web_view/web_view_state.h"

namespace velmo::e2e {
namespace {

namespace fs = std::filesystem;

unsigned permissions(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

std::string seen_paths(const test::Provider& provider) {
  std::string paths;
  for (const auto& request : provider.requests()) paths += request.method + " " + request.target + "; ";
  return paths;
}

// One run of the program's native side on the shared engine: its own App and runtime.
struct Program {
  Program(std::shared_ptr<platform::GtkWebViewHost> host, std::shared_ptr<platform::MainThread> main,
          std::shared_ptr<platform::Paths> paths, std::shared_ptr<platform::KeyStore> keys,
          std::shared_ptr<platform::UrlOpener> opener)
      : host(std::move(host)) {
    app.provide<platform::Paths>(std::move(paths));
    app.provide<platform::KeyStore>(std::move(keys));
    app.provide<platform::MainThread>(std::move(main));
    velmo::place_managed_states(app);
    register_modules(app);
    app.provide<platform::WebViewHost>(this->host);
    app.provide<platform::UrlOpener>(std::move(opener));
    app.provide<core::Runtime>(runtime);
    this->host->set_command_handler(core::invoke_handler(app));
  }
  ~Program() {
    for (const auto& label : host->window_labels()) (void)host->destroy(label);
    host->set_command_handler({});
    if (auto state = auth::auth_state(app).lock(); state && state->login_cancel) state->login_cancel->store(true);
    runtime->stop();
  }

  // The main window on the embedded page, listening to the account's and portal's events.
  void open_main_window() {
    platform::WindowSettings settings;
    settings.label = "main";
    settings.title = "Mon Velmo";
    settings.url = platform::local_page_url("index.html");
    settings.size = {1200, 780};
    ASSERT_TRUE(host->create_window(std::move(settings)));
    ASSERT_TRUE(host->pump_until([&] { return host->page_loaded("main"); }, kStateLimit));
    const auto listening = host->run_script("main", R"JS(
      window.__seen = [];
      for (const name of ["dudadu:web-location", "dudadu:navigate", "dudadu:web-signed-out", "dudadu:auth-changed"]) {
        await window.__VELMO__.listen(name, (e) => window.__seen.push({event: e.event, payload: e.payload}));
      }
      return true;)JS",
                                            kStateLimit);
    ASSERT_TRUE(listening) << listening.error();
  }

  // A command called by the page of the main window: its value, or {"error": text}.
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    const auto answer =
        host->run_script("main",
                         "try { return {value: await window.__VELMO__.invoke(" + to_json_text(Json(name)) + ", " +
                             to_json_text(args) + ")}; } catch (error) { return {error: String(error)}; }",
                         kStateLimit);
    if (!answer) return Json{{"error", "script: " + answer.error().message}};
    return *answer;
  }

  // Waits until the page of the main window has seen `event` (with `payload` when given).
  bool page_saw(const std::string& event, const std::optional<Json>& payload = std::nullopt) {
    const auto give_up = std::chrono::steady_clock::now() + kStateLimit;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto seen = host->run_script("main", "return window.__seen;", kStateLimit);
      if (seen) {
        for (const auto& entry : *seen) {
          if (entry["event"] == event && (!payload || entry["payload"] == *payload)) return true;
        }
      }
      (void)host->pump_until([] { return false; }, std::chrono::milliseconds(100));
    }
    return false;
  }

  // Clicks the link with `id` in the portal page.
  bool click(const std::string& id) {
    const auto clicked =
        host->run_script("velmo-web", "document.getElementById(" + to_json_text(Json(id)) + ").click(); return true;",
                         kStateLimit, true);
    return clicked.has_value();
  }

  auth::AuthRecord account() const {
    auto state = auth::auth_state(app).lock();
    return state ? *state : auth::AuthRecord{};
  }
  bool portal_signed_in() const {
    auto state = web_view::web_view_state(app).lock();
    return state && state->web_signed_in;
  }

  std::shared_ptr<platform::GtkWebViewHost> host;
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
  core::App app;
};

TEST(AccountE2E, SignInPortalRestartAndSignOutOnTheRealEngine) {
  TempTree tree;
  // GTK stays bound to the display it first meets: the process's one.
  const VirtualDisplay& display = process_desktop().display;
  ASSERT_FALSE(display.name().empty());
  setenv("HOME", tree.root().c_str(), 1);
  setenv("XDG_DATA_HOME", (tree.root() / "share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tree.root() / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tree.root() / "config").c_str(), 1);

  auto served = serve_built_in_origin();
  ASSERT_TRUE(served) << served.error();
  auto& provider = served->provider;
  test::AccountService service(*provider, served->origin);

  auto main = std::make_shared<platform::GlibMainThread>();
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  platform::GtkWebViewOptions options;
  options.data_folder = tree.root() / "share" / "velmo-dudadu";
  options.cache_folder = tree.root() / "cache" / "velmo-dudadu";
  std::ifstream pem(fs::path(VELMO_TEST_PKI_DIR) / "server.pem");
  options.allowed_certificates = {{"127.0.0.1", std::string(std::istreambuf_iterator<char>(pem), {})}};
  auto created = platform::GtkWebViewHost::create(*main, core::web_view_inputs(config), options);
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<platform::GtkWebViewHost> host = *created;

  auto paths = std::make_shared<platform::FixedPaths>(tree.root() / "data");
  auto keys = std::make_shared<platform::MemoryKeyStore>();
  auto opener = std::make_shared<platform::FakeUrlOpener>();
  const fs::path session_file = *paths->app_data_folder() / auth::stored_session_name;
  const fs::path artifacts = fs::path(VELMO_ARTIFACTS_DIR);
  fs::create_directories(artifacts);
  Screen screen(display.name());

  std::string token;
  {
    Program program(host, main, paths, keys, opener);
    program.open_main_window();

    // Sign-in: the window shows the provider's page, which sends it to the loopback address.
    ASSERT_EQ(program.invoke("dudadu_begin_login"), (Json{{"value", nullptr}}));
    EXPECT_TRUE(host->pump_until([&] { return screen.window_shown("Connexion Velmo"); }, kStateLimit));
    // The provider's sign-in page is asked for by the window itself.
    const auto page_served = [&] {
      for (const auto& request : provider->requests()) {
        if (request.path == "/dudadu/connexion") return true;
      }
      return false;
    };
    EXPECT_TRUE(host->pump_until(page_served, kStateLimit));
    ASSERT_TRUE(host->pump_until(
        [&] {
          const auto account = program.account();
          return account.session && account.connected && !account.pending;
        },
        kStateLimit))
        << program.account().error.value_or("no error") << "; the provider saw: " << seen_paths(*provider);
    EXPECT_TRUE(program.page_saw("dudadu:auth-changed"));
    EXPECT_EQ(service.pkce_verified(), 1);
    ASSERT_EQ(service.issued_tokens().size(), 1u);
    token = service.issued_tokens()[0];
    EXPECT_EQ(program.account().session->token, token);
    ASSERT_TRUE(fs::exists(session_file));
    EXPECT_EQ(permissions(session_file), 0600u);
    EXPECT_TRUE(host->pump_until([&] { return !host->exists("velmo-login-1"); }, kStateLimit));

    // The portal: through the one-time entry to the page, whose location reaches the page.
    ASSERT_EQ(
        program.invoke("dudadu_web_open", Json{{"path", "/mon-velmo/factures"},
                                               {"bounds", {{"x", 0}, {"y", 80}, {"width", 1200}, {"height", 700}}}}),
        (Json{{"value", nullptr}}));
    EXPECT_TRUE(program.page_saw("dudadu:web-location", Json{{"path", "/mon-velmo/factures"}, {"title", nullptr}}));
    EXPECT_EQ(service.entry_requests(), std::vector<std::string>{"/mon-velmo/factures"});
    EXPECT_EQ(service.entries_used(), 1);
    EXPECT_TRUE(program.portal_signed_in());
    // The main page signed in, with the portal view open over it.
    ASSERT_EQ(program.invoke("dudadu_web_show"), (Json{{"value", nullptr}}));
    (void)host->pump_until([] { return false; }, std::chrono::milliseconds(500));
    const fs::path signed_in_shot = artifacts / "e2e-account-signed-in.png";
    screen.window_colours("Mon Velmo", &signed_in_shot);

    // Its links. The main page reacts to some events by driving the view itself, so the
    // deep link comes last. A new window opens nothing: the view loads the page itself.
    ASSERT_TRUE(program.click("new-window"));
    EXPECT_TRUE(program.page_saw("dudadu:web-location", Json{{"path", "/mon-velmo/contrats"}, {"title", nullptr}}));
    EXPECT_EQ(host->window_labels(), std::vector<std::string>{"main"}) << "no new window";
    // Other sites, mail and telephone go to the system.
    ASSERT_TRUE(program.click("external"));
    ASSERT_TRUE(program.click("mail"));
    EXPECT_TRUE(host->pump_until([&] { return opener->opened().size() >= 2; }, kStateLimit));
    EXPECT_EQ(opener->opened(),
              (std::vector<std::string>{"https://partenaire.example.test/aide", "mailto:support@velmo.example.test"}));

    // A sign-in page of the portal ends the portal's sign-in; a reconnect enters it again.
    ASSERT_TRUE(program.click("sign-out"));
    EXPECT_TRUE(program.page_saw("dudadu:web-signed-out"));
    ASSERT_EQ(program.invoke("dudadu_web_reconnect"), (Json{{"value", nullptr}}));
    EXPECT_TRUE(host->pump_until([&] { return program.portal_signed_in(); }, kStateLimit));
    EXPECT_GE(service.entries_used(), 2);

    // A deep link turns into a screen of the main page.
    ASSERT_TRUE(program.click("deep-requests"));
    EXPECT_TRUE(program.page_saw("dudadu:navigate", Json("Assistance#requests")));
  }

  // A restart: a new run restores the session from its file, without a request.
  {
    Program program(host, main, paths, keys, opener);
    const auto requests = provider->requests().size();
    auth::restore_stored_session(program.app);
    ASSERT_TRUE(program.account().session);
    EXPECT_EQ(program.account().session->token, token);
    EXPECT_TRUE(program.account().signed_in);
    EXPECT_EQ(provider->requests().size(), requests);

    // Sign-out: the file goes and the provider revokes the old token.
    auto signed_out = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto done = signed_out->get_future();
    program.runtime->spawn([](const core::App& app, auto promise) -> asio::awaitable<void> {
      promise->set_value(co_await auth::sign_out(app));
    }(program.app, signed_out));
    ASSERT_TRUE(host->pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 kStateLimit));
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(fs::exists(session_file));
    EXPECT_EQ(service.revoked_tokens(), std::vector<std::string>{token});
    EXPECT_FALSE(program.account().session);
  }
  EXPECT_TRUE(service.problems().empty()) << service.problems().front();
  // The engine keeps the portal's cookies and storage in owner-only folders.
  EXPECT_EQ(permissions(options.data_folder), 0700u);
  EXPECT_EQ(permissions(options.cache_folder), 0700u);
  provider->stop();
}

}  // namespace
}  // namespace velmo::e2e
