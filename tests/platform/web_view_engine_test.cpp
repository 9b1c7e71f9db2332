// The web-view layer on the real engine, under Xvfb: the embedded page, the command
// channel and its capability check, the content security policy, server pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/web_view_inputs.h"
#include "provider/provider.h"
#include "platform/linux/xtest_input_injector.h"
#include "support/web_engine_fixture.h"

namespace velmo::shell_test {
namespace {

using namespace std::chrono_literals;
using platform::CommandCall;

// A plain HTTP listener on 127.0.0.1 that answers every request with a small page and
// remembers the request lines it got.
class LoopbackListener {
 public:
  // The page answered for a path; empty: the small page.
  using Pages = std::function<std::string(const std::string& path)>;
  explicit LoopbackListener(Pages pages = {}) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool received(std::string_view path) const {
    for (const auto& line : requests()) {
      if (line.find(" " + std::string(path) + " ") != std::string::npos ||
          line.find(" " + std::string(path) + "?") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[2048];
      pollfd readable{client, POLLIN, 0};
      while (request.find("\r\n\r\n") == std::string::npos && poll(&readable, 1, 1000) > 0) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::size_t path_start = request.find(' ');
      const std::string path = path_start == std::string::npos
                                   ? ""
                                   : request.substr(path_start + 1, request.find(' ', path_start + 1) - path_start - 1);
      std::string body = pages_ ? pages_(path) : "";
      if (body.empty()) body = "<!doctype html><title>Serveur</title><p>page du serveur</p>";
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)write(client, answer.data(), answer.size());
      close(client);
    }
  }

  Pages pages_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Answers every call with its own name, label and arguments, and keeps the calls the test
// made (marked with a "probe" argument; the page's own polls are not kept).
struct EchoHandler {
  std::vector<std::string> seen;
  bool operator()(CommandCall&& call) {
    if (call.args.contains("probe")) seen.push_back(call.window_label + " " + call.name);
    call.responder(Json{{"name", call.name}, {"label", call.window_label}, {"args", call.args}});
    return true;
  }
};

class WebViewEngine : public WebEngineTest {};

bool something_listens_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The engine's own inspector servers, which its environment variables would open whatever
// the settings say, stay closed: the suite's engine is made after the variables are set.
class WebViewInspector : public WebEngineTest {
 protected:
  static void SetUpTestSuite() {
    remote_port = test::unused_loopback_port();
    http_port = test::unused_loopback_port();
    setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(remote_port)).c_str(), 1);
    setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(http_port)).c_str(), 1);
    WebEngineTest::SetUpTestSuite();
  }
  static inline int remote_port = 0;
  static inline int http_port = 0;
};

TEST_F(WebViewEngine, MainWindowShowsTheEmbeddedPageWithTheMacUserAgent) {
  open_window("main");
  ASSERT_TRUE(host().pump_until(
      [&] {
        auto rendered = host().run_script("main",
                                          "return document.getElementById('root')?.childElementCount > 0 || "
                                          "document.documentElement.dataset.placeholder === 'true';",
                                          2s);
        return rendered && *rendered == Json(true);
      },
      kEngineWait))
      << "the bundle never rendered into #root";
  const Json page = run("main",
                        "return {title: document.title, agent: navigator.userAgent, url: location.href,"
                        " present: window.__VELMO__?.present, label: window.__VELMO__?.label};");
  EXPECT_EQ(page["title"], "Mon Velmo");
  EXPECT_EQ(page["url"], "velmo://localhost/index.html");
  EXPECT_EQ(page["present"], true);
  EXPECT_EQ(page["label"], "main");
  const std::string agent = page["agent"].get<std::string>();
  EXPECT_NE(agent.find("Macintosh; Intel Mac OS X"), std::string::npos) << agent;
  EXPECT_EQ(agent.find("Linux"), std::string::npos) << agent;
  // The page is in the document before the engine has painted it (it also fades in): on a
  // loaded machine the first picture can still be the empty window, so take it again until
  // the page shows or the time is up.
  std::filesystem::path picture;
  const auto give_up = std::chrono::steady_clock::now() + kEngineWait;
  do {
    picture = screenshot("shell-main-window");
    if (!picture.empty() && std::filesystem::file_size(picture) > 2000u) break;
    host().pump_until([] { return false; }, 250ms);
  } while (std::chrono::steady_clock::now() < give_up);
  EXPECT_FALSE(picture.empty()) << "import could not take the screenshot";
  if (!picture.empty()) {
    EXPECT_GT(std::filesystem::file_size(picture), 2000u) << "the picture is of one colour";
  }
}

// The engine's processes look host names up through a preload library that records them
// (and answers the test's own names itself, so no query leaves the machine).
class WebViewNameLookups : public WebEngineTest {
 protected:
  static void SetUpTestSuite() {
    // The display before anything of the engine's: statics end in reverse order, and GDK
    // ends the process when its display goes away under the engine.
    (void)display();
    // The engine is made once a process: made already, it runs without the library.
    preloaded = !shared_engine_made();
    if (preloaded) {
      std::filesystem::remove(lookup_log());
      setenv("VELMO_NAME_LOOKUP_LOG", lookup_log().c_str(), 1);
      setenv("LD_PRELOAD", VELMO_NAME_LOOKUPS, 1);
    }
    WebEngineTest::SetUpTestSuite();
  }
  static std::filesystem::path lookup_log() { return artifacts_folder() / "name-lookups.log"; }
  static bool looked_up(std::string_view name) {
    std::ifstream log(lookup_log());
    for (std::string line; std::getline(log, line);) {
      if (line == name) return true;
    }
    return false;
  }
  static inline bool preloaded = false;
};

TEST_F(WebViewEngine, CommandsGoRoundTripThroughNativeCode) {
  EchoHandler echo;
  std::vector<std::thread> workers;
  host().set_command_handler([&](CommandCall&& call) {
    if (call.name == "dudadu_quit") return false;  // as if the dispatcher did not know it
    if (call.name == "dudadu_refresh") {
      call.responder(std::unexpected(std::string("Connexion Velmo indisponible. Erreur réseau : </script>\u2028")));
      return true;
    }
    if (call.name == "dudadu_speedtest") {
      // An asynchronous answer from another thread, answered twice: the second is dropped.
      workers.emplace_back([responder = call.responder] {
        std::this_thread::sleep_for(30ms);
        responder(Json{{"phase", "done"}});
        responder(Json{{"phase", "twice"}});
      });
      return true;
    }
    return echo(std::move(call));
  });
  open_window("main");
  const Json answers = run("main", R"JS(
    const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
    return {
      echo: await settle(window.__VELMO__.invoke("dudadu_build_info", {probe: 1, deep: {text: "é\u2028</script>", n: 1.5}})),
      noArgs: await settle(window.__VELMO__.invoke("dudadu_diagnostics")),
      failure: await settle(window.__VELMO__.invoke("dudadu_refresh", {})),
      later: await settle(window.__VELMO__.invoke("dudadu_speedtest", {})),
      unknown: await settle(window.__VELMO__.invoke("dudadu_quit", {})),
      badArgs: await settle(window.__VELMO__.invoke("dudadu_build_info", [1, 2])),
      // A page cannot choose the label its calls carry, nor call past its bridge.
      spoofed: JSON.parse(await window.webkit.messageHandlers.velmo.postMessage(JSON.stringify(
          {name: "dudadu_build_info", args: {}, label: "assist-banner", window_label: "assist-banner"}))),
    };)JS");
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answers["echo"]["value"],
            (Json{{"name", "dudadu_build_info"},
                  {"label", "main"},
                  {"args", {{"probe", 1}, {"deep", {{"text", "é\u2028</script>"}, {"n", 1.5}}}}}}));
  EXPECT_EQ(answers["noArgs"]["value"]["args"], Json::object());
  EXPECT_EQ(answers["failure"]["error"], "Connexion Velmo indisponible. Erreur réseau : </script>\u2028");
  EXPECT_EQ(answers["later"]["value"], (Json{{"phase", "done"}}));
  EXPECT_EQ(answers["unknown"]["error"], "Command dudadu_quit not found");
  EXPECT_TRUE(answers["badArgs"].contains("error"));
  EXPECT_EQ(answers["spoofed"]["error"], "Command call refused: calls come from the top frame of a window only");
  EXPECT_EQ(echo.seen, (std::vector<std::string>{"main dudadu_build_info"}));
}

TEST_F(WebViewEngine, CapabilitiesRefuseCommandsNotGrantedToTheCallingWindow) {
  EchoHandler echo;
  host().set_command_handler(std::ref(echo));
  open_window("guidance-overlay", platform::local_page_url("index.html?overlay=guide"), false);
  open_window("assist-banner", platform::local_page_url("index.html?overlay=banner"), false);
  open_window("main");
  const std::string calls = R"JS(
    const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
    const out = {};
    for (const name of ["dudadu_health_snapshot", "guidance_snapshot", "remote_control_status", "enroll_device"]) {
      out[name] = await settle(window.__VELMO__.invoke(name, {probe: true}));
    }
    out.listen = await settle(window.__VELMO__.listen("velmo-guidance", () => {}).then(() => "listening"));
    return out;)JS";
  const Json overlay = run("guidance-overlay", calls);
  const Json banner = run("assist-banner", calls);
  const Json main = run("main", calls);

  EXPECT_EQ(overlay["dudadu_health_snapshot"]["error"], "Command dudadu_health_snapshot not allowed by ACL");
  EXPECT_EQ(overlay["guidance_snapshot"]["value"]["label"], "guidance-overlay");
  EXPECT_EQ(overlay["remote_control_status"]["error"], "Command remote_control_status not allowed by ACL");
  EXPECT_EQ(overlay["listen"]["value"], "listening");

  EXPECT_EQ(banner["remote_control_status"]["value"]["label"], "assist-banner");
  EXPECT_EQ(banner["guidance_snapshot"]["error"], "Command guidance_snapshot not allowed by ACL");
  EXPECT_EQ(banner["listen"]["error"], "Command plugin:event|listen not allowed by ACL");

  EXPECT_EQ(main["guidance_snapshot"]["error"], "Command guidance_snapshot not allowed by ACL");
  EXPECT_EQ(main["enroll_device"]["error"], "Command enroll_device not allowed by ACL");
  EXPECT_EQ(main["dudadu_health_snapshot"]["value"]["label"], "main");
  EXPECT_EQ(main["listen"]["value"], "listening");

  // Refused calls never reached native code.
  EXPECT_EQ(echo.seen,
            (std::vector<std::string>{"guidance-overlay guidance_snapshot", "assist-banner remote_control_status",
                                      "main dudadu_health_snapshot", "main remote_control_status"}));
}

TEST_F(WebViewEngine, EventsReachListenersOfTheTargetedWindowsOnly) {
  open_window("guidance-overlay", platform::local_page_url("index.html?overlay=guide"), false);
  open_window("main");
  const std::string subscribe = R"JS(
    window.__got = [];
    await window.__VELMO__.listen("velmo-guidance", (e) => window.__got.push(e));
    return true;)JS";
  run("main", subscribe);
  run("guidance-overlay", subscribe);
  const Json payload = {{"text", "</script><script>window.__owned = 1</script>"}, {"sep", "a\u2028b\u2029c"}, {"n", 3}};
  ASSERT_TRUE(host().emit("velmo-guidance", payload, platform::EmitTargets::to("guidance-overlay")));
  ASSERT_TRUE(host().emit("velmo-guidance", nullptr, platform::EmitTargets::to("guidance-overlay")));
  // From another thread too: it reaches the page through the main loop.
  std::thread([&] {
    (void)host().emit("velmo-guidance", Json("au revoir"), platform::EmitTargets::to("guidance-overlay"));
  }).join();
  host().pump_until([] { return false; }, 300ms);
  const Json overlay = run("guidance-overlay", "return {got: window.__got, owned: window.__owned ?? null};");
  EXPECT_EQ(overlay["got"], (Json::array({{{"event", "velmo-guidance"}, {"payload", payload}},
                                          {{"event", "velmo-guidance"}, {"payload", nullptr}},
                                          {{"event", "velmo-guidance"}, {"payload", "au revoir"}}})));
  EXPECT_EQ(overlay["owned"], nullptr);
  EXPECT_EQ(run("main", "return window.__got.length;"), 0);
  EXPECT_FALSE(host().emit("velmo-guidance", nullptr, platform::EmitTargets::to("nowhere")));
}

TEST_F(WebViewEngine, AHandlerThatThrowsStillAnswersAndTheLoopGoesOn) {
  EchoHandler echo;
  host().set_command_handler([&](CommandCall&& call) -> bool {
    if (call.name == "dudadu_refresh") throw std::runtime_error("handler failed");
    return echo(std::move(call));
  });
  open_window("main");
  const Json answers = run("main", R"JS(
    const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
    return {
      thrown: await settle(window.__VELMO__.invoke("dudadu_refresh", {})),
      after: await settle(window.__VELMO__.invoke("dudadu_build_info", {probe: 1})),
    };)JS");
  EXPECT_EQ(answers["thrown"]["error"], "Command dudadu_refresh answered nothing");
  EXPECT_EQ(answers["after"]["value"]["name"], "dudadu_build_info");
  EXPECT_EQ(echo.seen, (std::vector<std::string>{"main dudadu_build_info"}));
}

TEST_F(WebViewEngine, ThePolicyBlocksInlineScriptsAndEveryRequestToTheNetwork) {
  LoopbackListener listener;
  open_window("main");
  const Json outcome = run("main",
                           R"JS(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inline = 1";
    document.body.appendChild(script);
    const attempts = {};
    try { await fetch(")JS" + listener.origin() +
                               R"JS(/fetch"); attempts.fetch = "done"; } catch (e) { attempts.fetch = "refused"; }
    await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => { attempts.image = "loaded"; resolve(); };
      image.onerror = () => { attempts.image = "refused"; resolve(); };
      image.src = ")JS" + listener.origin() +
                               R"JS(/image.png";
    });
    try { new WebSocket("ws://127.0.0.1:)JS" +
                               listener.origin().substr(17) + R"JS(/socket"); } catch (e) {}
    navigator.sendBeacon && navigator.sendBeacon(")JS" +
                               listener.origin() + R"JS(/beacon", "x");
    await new Promise((resolve) => setTimeout(resolve, 500));
    return {inline: window.__inline ?? null, attempts, violations,
            styled: (() => { const d = document.createElement("div"); d.style.color = "rgb(1, 2, 3)";
                             document.body.appendChild(d); return getComputedStyle(d).color; })()};)JS");
  EXPECT_EQ(outcome["inline"], nullptr) << "an inline script ran";
  EXPECT_EQ(outcome["attempts"]["fetch"], "refused");
  EXPECT_EQ(outcome["attempts"]["image"], "refused");
  EXPECT_EQ(outcome["styled"], "rgb(1, 2, 3)") << "inline styles must still apply";
  const auto violations = outcome["violations"].dump();
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;
  host().pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(listener.requests().empty()) << listener.requests().front();

  // The listener does answer: a server window reaches it.
  open_window("velmo-login-1", listener.origin() + "/connexion");
  EXPECT_TRUE(listener.received("/connexion"));
}

TEST_F(WebViewEngine, LocalWindowsNeverLeaveThePrivateScheme) {
  LoopbackListener listener;
  open_window("main");
  run("main", "location.href = '" + listener.origin() + "/away'; return true;");
  host().pump_until([] { return false; }, 700ms);
  EXPECT_EQ(run("main", "return location.href;"), "velmo://localhost/index.html");
  EXPECT_FALSE(listener.received("/away"));
  // Unknown paths of the scheme answer the entry page.
  run("main", "location.href = 'velmo://localhost/mon-velmo/nowhere?x=1'; return true;");
  ASSERT_TRUE(host().pump_until(
      [&] {
        auto href = host().run_script("main", "return document.readyState === 'complete' ? location.href : '';", 2s);
        return href && *href == Json("velmo://localhost/mon-velmo/nowhere?x=1");
      },
      kEngineWait));
  EXPECT_EQ(run("main", "return document.title;"), "Mon Velmo");
}

TEST_F(WebViewEngine, ServerPagesGetNoChannel) {
  LoopbackListener listener;
  EchoHandler echo;
  host().set_command_handler(std::ref(echo));
  std::vector<std::string> loads;
  std::vector<std::string> asked;
  platform::WindowSettings login;
  login.label = "velmo-login-2";
  login.title = "Connexion Velmo";
  login.url = listener.origin() + "/dudadu/connexion";
  login.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("/blocked") == std::string::npos;
  };
  login.on_page_load = [&](const std::string& url, platform::PageLoadKind kind) {
    if (kind == platform::PageLoadKind::Finished) loads.push_back(url);
  };
  ASSERT_TRUE(host().create_window(std::move(login)));
  ASSERT_TRUE(host().pump_until([&] { return host().page_loaded("velmo-login-2"); }, kEngineWait));
  open_window("main");
  platform::ChildViewSettings portal;
  portal.label = "velmo-web";
  portal.parent = "main";
  portal.url = listener.origin() + "/mon-velmo";
  portal.bounds = {240, 60, 600, 400};
  bool portal_loaded = false;
  portal.on_page_load = [&](const std::string&, platform::PageLoadKind kind) {
    portal_loaded = portal_loaded || kind == platform::PageLoadKind::Finished;
  };
  ASSERT_TRUE(host().create_child_view(std::move(portal)));
  ASSERT_TRUE(host().pump_until([&] { return portal_loaded; }, kEngineWait));

  const std::string probe = R"JS(
    try { window.webkit.messageHandlers.velmo.postMessage(JSON.stringify({name: "dudadu_build_info", args: {probe: 1}})); } catch (e) {}
    return {bridge: typeof window.__VELMO__, handler: typeof window.webkit?.messageHandlers?.velmo,
            asset: await fetch("velmo://localhost/index.html").then(() => "read", () => "refused")};)JS";
  for (const Json& page : {run("velmo-login-2", probe), run("velmo-web", probe, true)}) {
    EXPECT_EQ(page["bridge"], "undefined");
    EXPECT_EQ(page["handler"], "undefined");
    EXPECT_EQ(page["asset"], "refused");
  }
  EXPECT_TRUE(echo.seen.empty());
  EXPECT_EQ(loads, (std::vector<std::string>{listener.origin() + "/dudadu/connexion"}));

  // The owner's navigation policy decides for server windows.
  run("velmo-login-2", "location.href = '/blocked'; return true;");
  host().pump_until([] { return false; }, 500ms);
  EXPECT_FALSE(listener.received("/blocked"));
  EXPECT_FALSE(asked.empty());
  EXPECT_NE(asked.back().find("/blocked"), std::string::npos);
  ASSERT_TRUE(host().close_child("velmo-web"));
  EXPECT_FALSE(host().child_exists("velmo-web"));
}

// The engine tells no frame apart: a load of another site that no user started is taken
// as a frame's and gets the sub-frame rule, so an embedded map, video or payment frame
// never reaches the rule that hands addresses to the system browser.
TEST_F(WebViewEngine, FramesOfOtherSitesGetTheSubFrameRule) {
  LoopbackListener other;
  const std::string foreign = other.origin();
  LoopbackListener portal_server([&](const std::string& path) -> std::string {
    if (path != "/mon-velmo") return "";
    return "<!doctype html><title>Portail</title><p>portail</p><iframe src=\"" + foreign +
           "/carte\"></iframe><iframe src=\"/mon-velmo/cadre\"></iframe><a id=\"lien\" href=\"" + foreign +
           "/ailleurs\">ailleurs</a>";
  });
  const std::string own = portal_server.origin();
  open_window("main");
  std::vector<std::string> main_rule;
  std::vector<std::string> sub_frame_rule;
  int finished = 0;
  platform::ChildViewSettings portal;
  portal.label = "velmo-web";
  portal.parent = "main";
  portal.url = own + "/mon-velmo";
  portal.bounds = {240, 60, 600, 400};
  portal.on_navigation = [&](const std::string& url) {
    main_rule.push_back(url);
    return url.starts_with(own + "/mon-velmo");
  };
  portal.on_sub_frame_navigation = [&](const std::string& url) {
    sub_frame_rule.push_back(url);
    return url.starts_with(own + "/mon-velmo");
  };
  portal.on_page_load = [&](const std::string&, platform::PageLoadKind kind) {
    finished += kind == platform::PageLoadKind::Finished ? 1 : 0;
  };
  ASSERT_TRUE(host().create_child_view(std::move(portal)));
  ASSERT_TRUE(
      host().pump_until([&] { return finished > 0 && portal_server.received("/mon-velmo/cadre"); }, kEngineWait));
  host().pump_until([] { return false; }, 700ms);
  const auto asked = [](const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
  };
  EXPECT_FALSE(asked(main_rule, foreign + "/carte"));
  EXPECT_TRUE(asked(sub_frame_rule, foreign + "/carte"));
  EXPECT_FALSE(other.received("/carte"));

  // A link the page follows goes to the main-frame rule, and so does a move of the page
  // within its own origin (to its sign-in page, say) that no user started.
  run("velmo-web", "document.getElementById('lien').click(); return true;", true);
  ASSERT_TRUE(host().pump_until([&] { return asked(main_rule, foreign + "/ailleurs"); }, kEngineWait));
  run("velmo-web", "location.href = '/connexion'; return true;", true);
  ASSERT_TRUE(host().pump_until([&] { return asked(main_rule, own + "/connexion"); }, kEngineWait));
  EXPECT_FALSE(other.received("/ailleurs"));
  EXPECT_FALSE(portal_server.received("/connexion"));
  ASSERT_TRUE(host().close_child("velmo-web"));
}

// A link to another site is handed to the browser unresolved: the engine looks up no name
// of a link the page shows, the pointer passes over or the user follows (name prefetching
// covers the first two, the click's connection warm-up the last).
TEST_F(WebViewNameLookups, LinksToOtherSitesAreNeverResolvedByTheEngine) {
  if (!preloaded) GTEST_SKIP() << "the engine of this process was made before the lookups could be recorded";
  LoopbackListener portal_server([](const std::string& path) -> std::string {
    if (path != "/mon-velmo") return "";
    return "<!doctype html><title>Portail</title><link rel=\"dns-prefetch\" href=\"//velmo-annonce.velmo-test\">"
           "<a id=\"lien\" href=\"http://velmo-ailleurs.velmo-test/page\" "
           "style=\"display:block;position:fixed;left:0;top:0;right:0;bottom:0\">ailleurs</a>";
  });
  const std::string own = portal_server.origin();
  open_window("main");
  std::vector<std::string> refused;
  int finished = 0;
  platform::ChildViewSettings portal;
  portal.label = "velmo-web";
  portal.parent = "main";
  portal.url = own + "/mon-velmo";
  portal.bounds = {0, 0, 1000, 700};
  portal.on_navigation = [&](const std::string& url) {
    if (url.starts_with(own) || url.starts_with("http://velmo-controle.velmo-test/")) return true;
    refused.push_back(url);
    return false;
  };
  portal.on_page_load = [&](const std::string&, platform::PageLoadKind kind) {
    finished += kind == platform::PageLoadKind::Finished ? 1 : 0;
  };
  ASSERT_TRUE(host().create_child_view(std::move(portal)));
  ASSERT_TRUE(host().pump_until([&] { return finished > 0; }, kEngineWait));
  // The pointer passes over the link, wherever the window sits, then the link is followed.
  platform::XTestInputInjector pointer;
  for (int y = 20; y < 1000; y += 60) {
    for (int x = 20; x < 1800; x += 120) {
      (void)pointer.post_mouse(platform::MouseEventType::Moved, platform::MouseButton::Left, {double(x), double(y)});
      host().pump_until([] { return false; }, 5ms);
    }
  }
  run("velmo-web", "document.getElementById('lien').click(); return true;", true);
  ASSERT_TRUE(host().pump_until([&] { return !refused.empty(); }, kEngineWait));
  EXPECT_EQ(refused.front(), "http://velmo-ailleurs.velmo-test/page");
  // A name the view does load is looked up, after all of the above: the record is live.
  run("velmo-web", "location.href = 'http://velmo-controle.velmo-test/'; return true;", true);
  ASSERT_TRUE(host().pump_until([] { return looked_up("velmo-controle.velmo-test"); }, kEngineWait))
      << "the engine's lookups were not recorded";
  EXPECT_FALSE(looked_up("velmo-ailleurs.velmo-test"));
  EXPECT_FALSE(looked_up("velmo-annonce.velmo-test"));
  ASSERT_TRUE(host().close_child("velmo-web"));
}

// A page that did not load is not a finished page, and the view shows the owner's text
// instead of the engine's own error page; the next load that works is reported again.
TEST_F(WebViewEngine, AFailedLoadIsNoFinishedPageAndShowsTheOwnersText) {
  open_window("main");
  std::vector<std::string> finished;
  platform::ChildViewSettings portal;
  portal.label = "velmo-web";
  portal.parent = "main";
  portal.url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/mon-velmo";
  portal.bounds = {240, 60, 600, 400};
  portal.load_failure_text = "Page Velmo indisponible.";
  portal.on_page_load = [&](const std::string& url, platform::PageLoadKind kind) {
    if (kind == platform::PageLoadKind::Finished) finished.push_back(url);
  };
  ASSERT_TRUE(host().create_child_view(std::move(portal)));
  ASSERT_TRUE(host().pump_until(
      [&] {
        auto text =
            host().run_script("velmo-web", "return document.body ? document.body.innerText.trim() : '';", 2s, true);
        return text && *text == Json("Page Velmo indisponible.");
      },
      kEngineWait));
  host().pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(finished.empty()) << finished.front();
  EXPECT_EQ(run("velmo-web", "return document.documentElement.lang;", true), "fr");
  screenshot("portal-load-failed");

  LoopbackListener listener;
  ASSERT_TRUE(host().navigate_child("velmo-web", listener.origin() + "/mon-velmo"));
  ASSERT_TRUE(host().pump_until([&] { return !finished.empty(); }, kEngineWait));
  EXPECT_EQ(finished, (std::vector<std::string>{listener.origin() + "/mon-velmo"}));
  ASSERT_TRUE(host().close_child("velmo-web"));
}

// A page whose engine process dies is loaded again, so the window does not stay blank;
// a page that keeps dying is loaded again three times in a row, then left.
TEST_F(WebViewEngine, APageWhoseEngineProcessDiesIsLoadedAgainAFewTimes) {
  open_window("main");
  LoopbackListener listener;
  int finished = 0;
  platform::ChildViewSettings portal;
  portal.label = "velmo-web";
  portal.parent = "main";
  portal.url = listener.origin() + "/mon-velmo";
  portal.bounds = {240, 60, 600, 400};
  portal.on_page_load = [&](const std::string&, platform::PageLoadKind kind) {
    if (kind == platform::PageLoadKind::Finished) ++finished;
  };
  ASSERT_TRUE(host().create_child_view(std::move(portal)));
  ASSERT_TRUE(host().pump_until([&] { return finished == 1; }, kEngineWait));
  // An end takes the window's own page process too, and that page is loaded again as well.
  // The next end waits until both pages answer: the engine takes a process killed before it
  // has finished starting for a broken installation and ends the whole program.
  const auto both_pages_answer = [&] {
    for (const auto& [label, child] : {std::pair{"main", false}, std::pair{"velmo-web", true}}) {
      const auto state = host().run_script(label, "return document.readyState;", 2s, child);
      if (!state || *state != "complete") return false;
    }
    return true;
  };
  for (int end = 1; end <= 3; ++end) {
    ASSERT_TRUE(host().pump_until(both_pages_answer, kEngineWait)) << "no live pages before end " << end;
    ASSERT_GT(kill_engine_page_processes(), 0);
    ASSERT_TRUE(host().pump_until([&] { return finished == end + 1; }, kEngineWait))
        << "the page was not loaded again after its process ended " << end << " time(s)";
  }
  const auto text = host().run_script("velmo-web", "return document.body.innerText;", kEngineWait, true);
  EXPECT_EQ(text.value_or(Json()), "page du serveur");
  // The fourth end within a minute of the one before: left as it is.
  ASSERT_TRUE(host().pump_until(both_pages_answer, kEngineWait)) << "no live pages before the fourth end";
  ASSERT_GT(kill_engine_page_processes(), 0);
  host().pump_until([] { return false; }, 3s);
  EXPECT_EQ(finished, 4);
  ASSERT_TRUE(host().close_child("velmo-web"));
}

// Parsing runs on the main thread: a call past the limit is refused unread, whether the
// bridge sends it or a script posts it past the bridge; a large call below it goes through.
// A frame inside a local page gets no bridge, and a call it posts is refused.
TEST_F(WebViewEngine, CallsAreBoundedAndComeFromTheTopFrameOnly) {
  EchoHandler echo;
  host().set_command_handler(std::ref(echo));
  open_window("main");
  // Each large call in a script of its own: every script has its own time limit.
  Json answers = run("main", R"JS(
    const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
    return {large: await settle(window.__VELMO__.invoke("dudadu_build_info", {probe: 1, text: "y".repeat(1024 * 1024)}))};
  )JS");
  answers.update(run("main", R"JS(
    const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
    return {huge: await settle(window.__VELMO__.invoke("dudadu_build_info", {probe: 1, text: "x".repeat(5 * 1024 * 1024)}))};
  )JS"));
  answers.update(run("main", R"JS(
    return {posted: JSON.parse(await window.webkit.messageHandlers.velmo.postMessage(
        JSON.stringify({name: "dudadu_build_info", args: {probe: 1, text: "x".repeat(5 * 1024 * 1024)}})))};
  )JS"));
  answers.update(run("main", R"JS(
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    await new Promise((done) => setTimeout(done, 100));
    let framed;
    try {
      framed = JSON.parse(await frame.contentWindow.webkit.messageHandlers.velmo.postMessage(
          JSON.stringify({name: "dudadu_build_info", args: {probe: 1}})));
    } catch (error) {
      framed = {thrown: String(error)};
    }
    return {frameBridge: typeof frame.contentWindow.__VELMO__, framed};)JS"));
  const auto error_of = [&](const char* key) { return answers.at(key).value("error", std::string()); };
  EXPECT_EQ(answers.at("large").value("value", Json::object()).value("args", Json::object()).value("text", "").size(),
            1024u * 1024u);
  EXPECT_TRUE(error_of("huge").starts_with("Command call too large: ")) << error_of("huge");
  EXPECT_TRUE(error_of("posted").starts_with("Command call too large: ")) << error_of("posted");
  EXPECT_EQ(answers.at("frameBridge"), "undefined");
  EXPECT_EQ(error_of("framed"), "Command call refused: calls come from the top frame of a window only")
      << answers.at("framed");
  EXPECT_EQ(echo.seen, (std::vector<std::string>{"main dudadu_build_info"}));
}

// The bridge puts its message together without the page's prototypes: a toJSON the page
// installed sees the call's arguments, never the object that carries the token. A refused
// address is quoted by its start, not echoed whole.
TEST_F(WebViewEngine, ThePagesPrototypesNeverSeeTheTokenAndRefusalsQuoteABoundedPrefix) {
  EchoHandler echo;
  host().set_command_handler(std::ref(echo));
  open_window("main");
  const Json answers = run("main", R"JS(
    const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
    const seen = [];
    Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true, value: function () {
      if (Object.prototype.hasOwnProperty.call(this, "token")) seen.push(String(this.token));
      return this;
    }});
    let echoed;
    try {
      echoed = await settle(window.__VELMO__.invoke("dudadu_build_info", {probe: 1, deep: {a: [1, "é"]}}));
    } finally {
      delete Object.prototype.toJSON;
    }
    return {seen, echoed};)JS");
  const Json refusal = run("main", R"JS(
    return await window.__VELMO__.invoke("plugin:opener|open_url", {url: "javascript:" + "x".repeat(100 * 1024)})
        .then((value) => ({value}), (error) => ({error}));)JS");
  EXPECT_EQ(answers.at("seen"), Json::array()) << "a page script read the bridge's token";
  EXPECT_EQ(answers.at("echoed").at("value").at("args"), (Json{{"probe", 1}, {"deep", {{"a", {1, "é"}}}}}));
  const std::string refused = refusal.value("error", std::string());
  EXPECT_TRUE(refused.starts_with("Not allowed to open url \"javascript:xxx")) << refused.substr(0, 100);
  EXPECT_TRUE(refused.ends_with("… (102411 bytes)")) << refused.substr(0, 200);
  EXPECT_LT(refused.size(), 200u);
}

TEST_F(WebViewEngine, CloseRequestsGoThroughTheWindowEventHandlers) {
  std::vector<std::string> events;
  bool keep_open = true;
  host().set_window_event_handler([&](platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::CloseRequested) {
      events.push_back("close " + event.label);
      if (keep_open) event.prevent_close();
    }
    if (event.kind == platform::WindowEventKind::Destroyed) events.push_back("destroyed " + event.label);
  });
  open_window("main");
  ASSERT_TRUE(host().close("main"));
  EXPECT_TRUE(host().exists("main"));
  ASSERT_TRUE(host().hide("main"));
  EXPECT_EQ(host().is_visible("main"), false);
  keep_open = false;
  ASSERT_TRUE(host().close("main"));
  EXPECT_FALSE(host().exists("main"));
  EXPECT_EQ(events, (std::vector<std::string>{"close main", "close main", "destroyed main"}));
}

TEST_F(WebViewEngine, QueriesAndEmitFromManyThreadsWhileWindowsOpenAndClose) {
  open_window("main");
  run("main", R"JS(
    window.__count = 0;
    await window.__VELMO__.listen("dudadu:navigate", () => { window.__count += 1; });
    return true;)JS");
  std::atomic<bool> done{false};
  std::atomic<int> sent_to_main{0};
  std::atomic<int> unexpected{0};
  std::mutex seen_mutex;
  std::vector<std::string> seen;  // what went wrong, for the report
  const auto wrong = [&](std::string what) {
    ++unexpected;
    std::lock_guard hold(seen_mutex);
    if (seen.size() < 5) seen.push_back(std::move(what));
  };
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 150 && !done; ++i) {
        if (!host().exists("main")) wrong("main vanished");
        (void)host().window_labels();
        (void)host().child_exists("velmo-web");
        (void)host().page_loaded("guidance-overlay");
        if (auto visible = host().is_visible("main"); !visible || !*visible) wrong("main not visible");
        if (const auto state = host().is_minimized("guidance-overlay");
            !state && state.error().kind != platform::WebViewError::Kind::NoWindow) {
          wrong("is_minimized: " + state.error().message);
        }
        // A display query waits a bounded time for the main loop, which here loads pages:
        // past the limit (beside a busy machine) it says so, and that is its answer.
        if (t == 0 && i % 10 == 0) {
          if (const auto scale = host().scale_factor("main");
              !scale && scale.error().kind != platform::WebViewError::Kind::MainLoopBusy) {
            wrong("scale_factor: " + scale.error().message);
          }
        }
        if (host().emit("dudadu:navigate", Json(i), platform::EmitTargets::to("main"))) {
          ++sent_to_main;
        } else {
          wrong("emit to main refused");
        }
        const auto overlay = host().emit("velmo-guidance", Json(t), platform::EmitTargets::to("guidance-overlay"));
        if (!overlay && overlay.error().kind != platform::WebViewError::Kind::NoWindow) wrong("emit to overlay");
        const auto nowhere = host().emit("velmo-guidance", Json(t), platform::EmitTargets::to("nowhere"));
        if (nowhere || nowhere.error().kind != platform::WebViewError::Kind::NoWindow) wrong("emit to nowhere");
      }
    });
  }
  // Meanwhile the main thread opens and closes a window again and again, and reads the
  // page as the events come in.
  int last_count = 0;
  for (int round = 0; round < 12; ++round) {
    const Json count = run("main", "return window.__count;");
    ASSERT_TRUE(count.is_number_integer());
    EXPECT_GE(count.get<int>(), last_count);
    last_count = count.get<int>();
    platform::WindowSettings overlay;
    overlay.label = "guidance-overlay";
    overlay.url = platform::local_page_url("index.html?overlay=guide");
    overlay.visible = false;
    ASSERT_TRUE(host().create_window(std::move(overlay)));
    host().pump_until([&] { return host().page_loaded("guidance-overlay"); }, 5s);
    ASSERT_TRUE(host().destroy("guidance-overlay"));
    host().pump_until([] { return false; }, 20ms);
  }
  done = true;
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(unexpected.load(), 0) << ::testing::PrintToString(seen);
  // With the loop free, a query from another thread is answered; asked again while load
  // keeps the loop past the limit.
  platform::WebViewResult<double> scale = platform::web_view_error(platform::WebViewError::Kind::MainLoopBusy, "");
  const auto until = std::chrono::steady_clock::now() + kEngineWait;
  while (!scale && std::chrono::steady_clock::now() < until) {
    std::atomic<bool> back{false};
    std::thread asker([&] {
      scale = host().scale_factor("main");
      back = true;
    });
    host().pump_until([&] { return back.load(); }, kEngineWait);
    asker.join();
  }
  ASSERT_TRUE(scale) << scale.error().message;
  EXPECT_GE(*scale, 1.0);
  // Every event the host took for "main" reached its page, once.
  const int expected = sent_to_main.load();
  Json count;
  EXPECT_TRUE(host().pump_until(
      [&] {
        auto got = host().run_script("main", "return window.__count;", 2s);
        if (got) count = *got;
        return got && *got == Json(expected);
      },
      kEngineWait))
      << count << " of " << expected;
}

TEST_F(WebViewEngine, TheEnginesStoresAreOwnerOnly) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-engine-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path temp = pattern;
  const auto data = temp / "share" / "velmo-dudadu";
  const auto cache = temp / "cache";
  std::filesystem::create_directory(cache);
  chmod(cache.c_str(), 0755);  // left open by an older run: narrowed
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));

  // A store that is a link may lead anywhere: the link goes aside, what it leads to is not
  // touched, and the engine gets a fresh folder of its own.
  std::filesystem::create_directories(data);
  std::ofstream(data / "kept") << "kept";
  const auto link = temp / "link";
  std::filesystem::create_directory_symlink(data, link);
  platform::GtkWebViewOptions linked;
  linked.data_folder = link;
  linked.cache_folder = cache;
  EXPECT_TRUE(platform::GtkWebViewHost::create(main_thread(), core::web_view_inputs(config), linked));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(std::filesystem::exists(data / "kept"));
  std::filesystem::remove(data / "kept");

  platform::GtkWebViewOptions options;
  options.data_folder = data;
  options.cache_folder = cache;
  auto created = platform::GtkWebViewHost::create(main_thread(), core::web_view_inputs(config), options);
  ASSERT_TRUE(created) << created.error();
  auto stored = *created;
  platform::WindowSettings window;
  window.label = "main";
  window.url = platform::local_page_url("index.html");
  window.visible = false;
  ASSERT_TRUE(stored->create_window(std::move(window)));
  ASSERT_TRUE(stored->pump_until([&] { return stored->page_loaded("main"); }, kEngineWait));
  ASSERT_TRUE(stored->run_script("main", "localStorage.setItem('velmo', 'x'.repeat(4096)); return true;", kEngineWait));

  const auto files_under = [](const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      files.push_back(it->path());
    }
    return files;
  };
  const auto regular_files = [&](const std::filesystem::path& root) {
    return std::ranges::count_if(files_under(root),
                                 [](const auto& path) { return std::filesystem::is_regular_file(path); });
  };
  // The engine writes its stores in its own time: local storage, salts, the HSTS store.
  ASSERT_TRUE(stored->pump_until([&] { return regular_files(data) > 0 && regular_files(cache) > 0; }, kEngineWait))
      << "the engine wrote nothing under " << temp;
  ASSERT_TRUE(stored->destroy("main"));
  stored->pump_until([] { return false; }, 500ms);

  for (const auto& root : {data, cache}) {
    struct stat info {};
    ASSERT_EQ(lstat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << root;
    for (const auto& path : files_under(root)) {
      ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
      if (S_ISDIR(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
      } else if (S_ISREG(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
      }
    }
  }
  stored.reset();
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

TEST_F(WebViewInspector, NoInspectorListensWithoutDeveloperExtras) {
  open_window("main");
  // An engine made earlier in this process (by another suite) read the variables before
  // they were set: a host made now must still drop them before its context.
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  platform::GtkWebViewOptions options;
  options.ephemeral = true;
  auto created = platform::GtkWebViewHost::create(main_thread(), core::web_view_inputs(config), options);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
  EXPECT_FALSE(something_listens_on(remote_port));
  EXPECT_FALSE(something_listens_on(http_port));
}

}  // namespace
}  // namespace velmo::shell_test
