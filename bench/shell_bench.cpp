// Ours against bare WebKitGTK, side by side in one run, each on a private Xvfb:
//  - the command round trip page -> native -> page: our invoke() (bridge, JSON, capability
//    check, CommandHandler, responder) against a bare script message handler that replies
//    with what it got;
//  - start-up to first paint: our main window showing the embedded page through the
//    private scheme (Brotli, policy) against a bare window showing the same files from a
//    bare scheme handler with the bytes ready in memory;
//  - memory once the page has settled and processor use over an idle window: the real
//    program, started as a user starts it (its own display, session bus and home), against
//    a bare GTK + WebKitGTK program showing the same page, each with its web-engine
//    processes; and the program started hidden, for information;
//  - the same for the program signed in, on its home and with a portal tab open, against
//    the local provider: reported without a baseline, since the bare program's page has
//    no account to show.
// Prints every figure, its ratio (ours / bare) and whether its goal is met, and beside each
// measure whether the bench's processors were quiet enough for its ratios to mean
// something, also to artifacts/bench-shell.txt; exits non-zero only when a measure could
// not be taken.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "auth/session_restore.h"
#include "common/url.h"
#include "core/app_config.h"
#include "core/assets.h"
#include "core/server_origin.h"
#include "bare_scheme.h"
#include "e2e/harness.h"
#include "idle_measure.h"
#include "load_watch.h"
#include "core/web_view_inputs.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/webview/gtk_web_view_host.h"
#include "process_tree.h"
#include "support/virtual_display.h"
#if VELMO_BENCH_SIGNED_IN
#include "provider/demo_services.h"
#include "provider/provider.h"
#endif

namespace {

using namespace std::chrono_literals;
using velmo::Json;

// Round trips in batches, the two sides taking turns, so a change of the machine's load
// meets both alike.
constexpr int kTripBatches = 16;
// The page's clock (performance.now) counts whole milliseconds in this engine: a batch of
// 1,000 calls reads each call's time to 1 us (125 read it to 8 us, 5 % of a call).
constexpr int kTripsPerBatch = 1000;
constexpr int kStarts = 5;
// The idle window of each measure, and the rounds of the program shown and the bare program,
// taken in turn.
constexpr auto kIdleWindow = 15s;
constexpr int kIdleRounds = 2;

constexpr double kTripGoal = 1.1;
constexpr double kStartGoal = 1.1;
constexpr double kMemoryGoal = 1.05;
constexpr double kIdleRatioGoal = 1.05;  // ours / bare, the same page shown
constexpr double kIdleCpuGoal = 0.5;     // % of one core, started hidden

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The loop blocks until something happens; a short tick wakes it to look at the clock
  // and at conditions other threads change.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The script both sides run for one batch of round trips: `call` sends one call and
// resolves with its answer. Answers the mean time of one call in microseconds.
std::string round_trip_body(const std::string& call) {
  return "const call = " + call + ";\n" +
         "for (let i = 0; i < 10; i++) await call(i);\n"
         "const start = performance.now();\n"
         "for (let i = 0; i < " +
         std::to_string(kTripsPerBatch) +
         "; i++) {\n"
         "  const answer = await call(i);\n"
         "  if (answer.args.i !== i) throw new Error('wrong answer');\n"
         "}\n"
         "return (performance.now() - start) * 1000 / " +
         std::to_string(kTripsPerBatch) + ";";
}

// When the page's first contentful paint happened, in ms since the epoch (0: not yet).
const char* const kFirstPaint =
    "const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
    "return paint ? performance.timeOrigin + paint.startTime : 0;";

// ---- The bare engine ----

struct Bare {
  WebKitWebContext* context = nullptr;
  velmo::bench::PageFiles files;  // ready before the clock starts
};

gboolean bare_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

struct BareWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
};

void bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<BareWindow*>(data)->loaded = true;
}

std::unique_ptr<BareWindow> open_bare(Bare& bare, const char* url) {
  auto window = std::make_unique<BareWindow>();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(bare_echo), nullptr);
  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare.context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(bare_loaded), window.get());
  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window->window), 1200, 780);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  webkit_web_view_load_uri(window->view, url);
  gtk_widget_show_all(window->window);
  return window;
}

std::optional<Json> bare_script(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::optional<Json> value;
  } outcome;
  const std::string wrapped =
      "const v = await (async () => {" + body + "})(); return JSON.stringify(v === undefined ? null : v);";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->done = true;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        char* text = jsc_value_to_string(value);
        if (auto parsed = velmo::parse_json_strict(text)) out->value = *parsed;
        g_free(text);
        g_object_unref(value);
      },
      &outcome);
  pump_until([&] { return outcome.done; }, 120s);
  return outcome.value;
}

// ---- Ours ----

std::optional<Json> our_script(velmo::platform::GtkWebViewHost& host, const std::string& body,
                               const std::string& label = "main") {
  auto result = host.run_script(label, body, 120s);
  if (!result) return std::nullopt;
  return *result;
}

bool open_ours(velmo::platform::GtkWebViewHost& host, const std::string& label = "main",
               const std::string& page = "index.html") {
  velmo::platform::WindowSettings settings;
  settings.label = label;
  settings.title = "Mon Velmo";
  settings.url = velmo::platform::local_page_url(page);
  settings.size = {1200, 780};
  if (!host.create_window(std::move(settings))) return false;
  return host.pump_until([&] { return host.page_loaded(label); }, 30s);
}

// Time from the start of `open` to the page's first contentful paint, in ms.
template <class Open, class Script>
std::optional<double> start_to_first_paint(Open open, Script script) {
  const double start = epoch_ms();
  if (!open()) return std::nullopt;
  double painted = 0;
  pump_until(
      [&] {
        const auto at = script(kFirstPaint);
        if (at && at->is_number()) painted = at->template get<double>();
        return painted > 0;
      },
      30s);
  if (painted <= 0) return std::nullopt;
  return painted - start;
}

// The processors this run may use, of the machine's ("2 of 8 processors" under taskset).
std::string processors() {
  cpu_set_t allowed;
  const unsigned machine = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::to_string(machine) + " processors";
  return std::to_string(CPU_COUNT(&allowed)) + " of " + std::to_string(machine) + " processors";
}

// ---- In process: round trip and first paint ----

// Each round trip crosses between this process's main thread and an engine page process.
// Where the scheduler puts the two, which it keeps for the whole series, moves the figure
// more than either side's own work does (from 1.0 to 1.2 between runs on two processors):
// both sides get the same placement, this thread on the first processor it may use and
// every engine page process on the second. Nothing changes on a single processor.
class SamePlacement {
 public:
  SamePlacement() {
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) allowed.push_back(cpu);
    }
    if (allowed.size() < 2) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(allowed[0], &first);
    if (sched_setaffinity(0, sizeof(first), &first) != 0) return;
    moved_ = true;
    for (const pid_t pid : velmo::bench::process_tree(getpid())) {
      if (pid != getpid() && velmo::bench::process_name(pid) == "WebKitWebProcess" &&
          velmo::bench::keep_on_processor(pid, allowed[1])) {
        ++pages_;
      }
    }
    described_ = "this thread on processor " + std::to_string(allowed[0]) + ", " + std::to_string(pages_) +
                 " engine page processes on processor " + std::to_string(allowed[1]);
  }
  ~SamePlacement() {
    if (moved_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  SamePlacement(const SamePlacement&) = delete;
  SamePlacement& operator=(const SamePlacement&) = delete;

  const std::string& described() const { return described_; }

 private:
  cpu_set_t saved_{};
  bool moved_ = false;
  int pages_ = 0;
  std::string described_ = "as the scheduler placed them";
};

struct InProcessFigures {
  double trip_ours = 0;
  double trip_bare = 0;
  double start_ours = 0;
  double start_bare = 0;
  std::string trip_placement;
};

std::expected<InProcessFigures, std::string> measure_in_process() {
  auto& display = velmo::shell_test::VirtualDisplay::instance();
  if (display.name().empty()) return std::unexpected(display.error());
  const velmo::core::AssetTable& assets = velmo::core::embedded_assets();
  auto config = std::make_shared<const velmo::core::AppConfig>(velmo::core::build_app_config(assets));
  velmo::platform::GtkWebViewOptions options;
  options.ephemeral = true;
  velmo::platform::GlibMainThread main_thread;
  auto created = velmo::platform::GtkWebViewHost::create(main_thread, velmo::core::web_view_inputs(config), options);
  if (!created) return std::unexpected(created.error());
  auto host = *created;
  host->set_command_handler([](velmo::platform::CommandCall&& call) {
    call.responder(Json{{"name", call.name}, {"args", call.args}});
    return true;
  });

  auto files = velmo::bench::embedded_page_files();
  if (!files) return std::unexpected(files.error());
  Bare bare;
  bare.files = std::move(*files);
  bare.context = webkit_web_context_new_ephemeral();
  velmo::bench::register_bare_scheme(bare.context, bare.files);

  // Start-up to first paint, alternating so both see the same machine load.
  std::vector<double> ours_start;
  std::vector<double> bare_start;
  for (int i = 0; i < kStarts; ++i) {
    if (auto ms = start_to_first_paint([&] { return open_ours(*host); },
                                       [&](const std::string& body) { return our_script(*host, body); })) {
      ours_start.push_back(*ms);
    }
    (void)host->destroy("main");
    std::unique_ptr<BareWindow> window;
    if (auto ms = start_to_first_paint(
            [&] {
              window = open_bare(bare, "bare://localhost/index.html");
              return pump_until([&] { return window->loaded; }, 30s);
            },
            [&](const std::string& body) { return bare_script(window->view, body); })) {
      bare_start.push_back(*ms);
    }
    gtk_widget_destroy(window->window);
    pump_until([] { return false; }, 200ms);
  }

  // Round trips, each side in its own window on the guidance overlay's page, which stays
  // quiet between events (the main page polls and renders on its own meanwhile).
  const bool ours_open = open_ours(*host, "guidance-overlay", "index.html?overlay=guide");
  auto window = open_bare(bare, "bare://localhost/index.html?overlay=guide");
  const bool bare_open = pump_until([&] { return window->loaded; }, 30s);
  const std::string ours_call = round_trip_body("(i) => window.__VELMO__.invoke('guidance_snapshot', {i})");
  const std::string bare_call = round_trip_body(
      "(i) => window.webkit.messageHandlers.echo.postMessage("
      "JSON.stringify({name: 'guidance_snapshot', args: {i}})).then(JSON.parse)");
  std::vector<double> ours_trips;
  std::vector<double> bare_trips;
  std::string placement;
  if (ours_open && bare_open) {
    const SamePlacement placed;
    placement = placed.described();
    for (int batch = 0; batch < kTripBatches; ++batch) {
      const auto ours_trip = our_script(*host, ours_call, "guidance-overlay");
      const auto bare_trip = bare_script(window->view, bare_call);
      if (!ours_trip || !ours_trip->is_number() || !bare_trip || !bare_trip->is_number()) break;
      ours_trips.push_back(ours_trip->get<double>());
      bare_trips.push_back(bare_trip->get<double>());
    }
  }
  (void)host->destroy("guidance-overlay");
  gtk_widget_destroy(window->window);
  g_object_unref(bare.context);

  if (ours_trips.size() < kTripBatches || ours_start.size() < 3 || bare_start.size() < 3) {
    return std::unexpected("round-trip batches " + std::to_string(ours_trips.size()) + " of " +
                           std::to_string(kTripBatches) + ", starts " + std::to_string(ours_start.size()) + "/" +
                           std::to_string(bare_start.size()));
  }
  return InProcessFigures{median(ours_trips), median(bare_trips), median(ours_start), median(bare_start), placement};
}

// ---- The real program and the bare program, as processes ----

constexpr const char* kOurTitle = "Mon Velmo";
constexpr std::size_t kPaintedColours = 64;  // more than a plain background or an error surface

struct ProgramFigures {
  velmo::bench::IdleFigures shown;
  velmo::bench::IdleFigures bare;
  velmo::bench::IdleFigures hidden;
};

bool has_web_process(pid_t program) {
  for (const pid_t pid : velmo::bench::process_tree(program)) {
    if (pid != program) return true;
  }
  return false;
}

// One program in a fresh session; `ready` gets the session. Leaves a screenshot of the
// window titled `title` (when given) once measured.
std::expected<velmo::bench::IdleFigures, std::string> measure_program(
    bool with_status_bar, const std::string& executable, const std::vector<std::string>& arguments,
    const std::string& title, const std::string& screenshot,
    const std::function<bool(velmo::e2e::DesktopSession&, pid_t)>& ready, velmo::bench::IdleOptions options = {}) {
  options.window = kIdleWindow;
  try {
    velmo::e2e::DesktopSession session(with_status_bar);
    auto program = session.launch_executable(executable, arguments, "program.log");
    auto figures = velmo::bench::measure_idle(
        program->pid(), [&] { return program->running(); }, [&] { return ready(session, program->pid()); }, options);
    if (figures && !title.empty()) {
      const std::filesystem::path shot = std::filesystem::path(VELMO_ARTIFACTS_DIR) / screenshot;
      session.screen().window_colours(title, &shot);
    }
    if (!figures) {
      const std::string log = velmo::e2e::read_text(session.root() / "program.log");
      return std::unexpected(figures.error() + (log.empty() ? "" : "; its output:\n" + log));
    }
    return figures;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<ProgramFigures, std::string> measure_programs() {
  auto painted = [](const std::string& title) {
    return [title](velmo::e2e::DesktopSession& session, pid_t) {
      return session.screen().window_colours(title) > kPaintedColours;
    };
  };
  ProgramFigures figures;
  // The page's engine idles unevenly (its collector's and compiler's timers): rounds taken
  // in turn, averaged, steady the ratio and meet a change of the machine's load alike.
  std::vector<velmo::bench::IdleFigures> shown_rounds;
  std::vector<velmo::bench::IdleFigures> bare_rounds;
  for (int round = 0; round < kIdleRounds; ++round) {
    auto shown = measure_program(false, VELMO_APP_EXECUTABLE, {}, kOurTitle, "bench-ours.png", painted(kOurTitle));
    if (!shown) return std::unexpected("the program, shown: " + shown.error());
    shown_rounds.push_back(*shown);
    auto bare = measure_program(false, VELMO_BENCH_BARE_PAGE, {}, VELMO_BENCH_BARE_TITLE, "bench-bare.png",
                                painted(VELMO_BENCH_BARE_TITLE));
    if (!bare) return std::unexpected("the bare program: " + bare.error());
    bare_rounds.push_back(*bare);
  }
  figures.shown = velmo::bench::mean_of(shown_rounds);
  figures.bare = velmo::bench::mean_of(bare_rounds);
  // Hidden: the icon is registered and the page loads in the hidden window. Nothing shows
  // when that load is done, and its start-up tail (the engine's collections, compiled code
  // and memory handed back; the program's first passes) stays under the 1 % that settles a
  // shown page, in bursts, for some 20 s more: the idle window starts once the tree's mean
  // over its last ten seconds is under the goal it is held to.
  velmo::bench::IdleOptions hidden_options;
  hidden_options.quiet_percent = kIdleCpuGoal;
  hidden_options.quiet_seconds = 10;
  hidden_options.quiet_on_average = true;
  hidden_options.settle_limit = 90s;
  auto hidden = measure_program(
      true, VELMO_APP_EXECUTABLE, {"--background"}, "", "",
      [](velmo::e2e::DesktopSession& session, pid_t program) {
        return !session.services().status_items().empty() && has_web_process(program);
      },
      hidden_options);
  if (!hidden) return std::unexpected("the program, hidden: " + hidden.error());
  figures.hidden = *hidden;
  return figures;
}

// ---- The network the programs see ----

// The bench runs in a network namespace of its own, whose only interface is a loopback of
// its own: the programs it starts reach nothing outside this machine (every origin of the
// test build is loopback anyway, and the measure fails when a socket of a measured tree
// reaches beyond it), and the local provider it serves on the built-in origin's port is
// the only one they can reach, whatever other test runs on this machine serve on that port
// meanwhile. Without the right to make one (not root), the bench runs in the machine's
// network and takes the port's turn while its provider serves.
bool isolate_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

bool network_isolated = false;

// ---- Signed in: the program's home and its portal tab ----

#if VELMO_BENCH_SIGNED_IN

struct SignedInFigures {
  velmo::bench::IdleFigures home;
  velmo::bench::IdleFigures portal;
};

struct LocalProvider {
  std::unique_ptr<velmo::e2e::PortTurn> turn;
  std::unique_ptr<velmo::test::Provider> provider;
  std::unique_ptr<velmo::test::DemoServices> demo;

  std::size_t count(std::string_view path) const {
    std::size_t seen = 0;
    for (const auto& request : provider->requests()) seen += request.path == path ? 1 : 0;
    return seen;
  }
};

// The demo run's provider on the built-in origin.
std::expected<LocalProvider, std::string> serve_demo_provider() {
  const auto origin = velmo::core::server_origin();
  const auto url = origin ? velmo::parse_url(*origin) : std::nullopt;
  if (!url || !url->port) return std::unexpected("the built-in origin names no port of this machine");
  LocalProvider served;
  if (!network_isolated) served.turn = std::make_unique<velmo::e2e::PortTurn>(*url->port);
  served.provider = velmo::test::Provider::start({.port = *url->port});
  if (!served.provider)
    return std::unexpected("the built-in origin's port " + std::to_string(*url->port) + " is taken");
  served.demo = std::make_unique<velmo::test::DemoServices>(*served.provider);
  return served;
}

// Where the home's "Se connecter" lies: the middle of the longest run of the brand's blue
// on one row, right of the sidebar (whose logo is of the same blue).
std::optional<std::pair<int, int>> sign_in_button(const velmo::e2e::Picture& picture) {
  constexpr int kSidebar = 260;
  auto brand = [&](int x, int y) {
    const auto* pixel = reinterpret_cast<const unsigned char*>(picture.rgb.data()) +
                        (static_cast<std::size_t>(y) * picture.width + x) * 3;
    return std::abs(pixel[0] - 0x17) < 16 && std::abs(pixel[1] - 0x69) < 16 && std::abs(pixel[2] - 0xff) < 16;
  };
  int best = 0;
  std::optional<std::pair<int, int>> at;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = kSidebar; x < picture.width;) {
      if (!brand(x, y)) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < picture.width && brand(x, y)) ++x;
      if (x - from > best) {
        best = x - from;
        at = std::pair{(from + x) / 2, y};
      }
    }
  }
  // A button is wider than a tab's underline.
  if (best < 80) return std::nullopt;
  return at;
}

// Signs in once as a user does (the home's button, the provider's sign-in window, the
// loopback redirect), with the session's own key store; then starts the program again on
// that home, which restores the session, and measures it on its home, then with the
// portal's "Factures" tab open (found with the quick search, typed as a user types it).
std::expected<SignedInFigures, std::string> measure_signed_in() {
  try {
    auto served = serve_demo_provider();
    if (!served) return std::unexpected(served.error());
    velmo::e2e::DesktopSession session(false);
    if (auto keyring = session.start_keyring(); !keyring) return std::unexpected(keyring.error());
    auto& screen = session.screen();
    const std::filesystem::path stored = session.data_folder() / velmo::auth::stored_session_name;
    const std::filesystem::path artifacts(VELMO_ARTIFACTS_DIR);
    {
      auto first = session.launch_executable(VELMO_APP_EXECUTABLE, {}, "sign-in.log");
      std::optional<std::pair<int, int>> button;
      velmo::e2e::eventually(
          [&] {
            if (screen.window_colours(kOurTitle) > kPaintedColours)
              button = sign_in_button(screen.window_picture(kOurTitle));
            return button.has_value() || !first->running();
          },
          60s);
      if (!button) return std::unexpected("the home showed no sign-in button");
      if (!screen.click(kOurTitle, button->first, button->second)) return std::unexpected("the click found no window");
      const bool signed_in = velmo::e2e::eventually(
          [&] { return std::filesystem::exists(stored) && served->count("/api/desktop/v1/auth/token") > 0; }, 60s);
      if (!signed_in) {
        return std::unexpected("the sign-in did not end with a stored session; the provider saw " +
                               std::to_string(served->provider->requests().size()) + " requests; its output:\n" +
                               velmo::e2e::read_text(session.root() / "sign-in.log"));
      }
      first->stop();
    }

    SignedInFigures figures;
    velmo::bench::IdleOptions options;
    options.window = kIdleWindow;
    auto program = session.launch_executable(VELMO_APP_EXECUTABLE, {}, "program.log");
    const std::size_t profiles = served->count("/api/desktop/v1/bootstrap");
    auto fail = [&](const std::string& what) {
      return std::unexpected(what + "; its output:\n" + velmo::e2e::read_text(session.root() / "program.log"));
    };
    auto home = velmo::bench::measure_idle(
        program->pid(), [&] { return program->running(); },
        [&] {
          return served->count("/api/desktop/v1/bootstrap") > profiles &&
                 screen.window_colours(kOurTitle) > kPaintedColours;
        },
        options);
    if (!home) return fail("the signed-in home: " + home.error());
    figures.home = *home;
    const std::filesystem::path home_shot = artifacts / "bench-signed-in.png";
    screen.window_colours(kOurTitle, &home_shot);

    // The page takes the keys once it has the focus, as after a click on the empty part of
    // its header.
    const std::size_t portal_pages = served->count("/mon-velmo/factures");
    if (!screen.click(kOurTitle, 700, 30) ||
        !screen.type(kOurTitle, {"Control_L+k", "f", "a", "c", "t", "u", "r", "e", "s"})) {
      return fail("the keys found no window");
    }
    std::this_thread::sleep_for(300ms);  // the search lists its entries: the section, then its tab
    (void)screen.type(kOurTitle, {"Down", "Return"});
    auto portal = velmo::bench::measure_idle(
        program->pid(), [&] { return program->running(); },
        [&] { return served->count("/mon-velmo/factures") > portal_pages; }, options);
    if (!portal) return fail("the portal tab: " + portal.error());
    figures.portal = *portal;
    const std::filesystem::path portal_shot = artifacts / "bench-portal.png";
    screen.window_colours(kOurTitle, &portal_shot);
    program->stop();
    served->provider->stop();
    return figures;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

#endif

// ---- The report ----

// A sanitizer's own memory and checks would be what the figures measure.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class Report {
 public:
  void line(const std::string& text) { text_ += text + "\n"; }
  // The heading goes first; it names the conditions, known only at the end.
  void publish(const std::string& heading) const {
    const std::string text = heading + "\n" + text_;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::filesystem::create_directories(VELMO_ARTIFACTS_DIR);
    std::ofstream(std::filesystem::path(VELMO_ARTIFACTS_DIR) / "bench-shell.txt") << text;
  }

 private:
  std::string text_;
};

std::string format(const char* pattern, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// The machine's 1-minute load average: figures taken beside other work read high.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute.empty() ? std::string("unknown") : one_minute;
}

std::string verdict(bool met) { return met ? "goal met" : "goal missed"; }

// How busy the machine was with other work while one measure ran.
class LoadWatch {
 public:
  std::string verdict() const {
    const auto load = watch_.read();
    if (!load) return "the machine's load during this measure: unknown";
    // Memory by PSS, idle CPU and round trips read high beside other engines and builds.
    const std::string said = velmo::bench::LoadWatch::said(*load);
    if (load->quiet) return "the machine was quiet during this measure (" + said + "): its ratios mean something";
    return "the machine was busy during this measure (" + said +
           "): its ratios move with that load and do not tell the program's own cost";
  }

 private:
  velmo::bench::LoadWatch watch_;
};

std::string ratio_text(double ours, double bare) { return bare > 0 ? format("%.2f", ours / bare) : std::string("n/a"); }

std::string ratio_goal(double ours, double bare, double goal) {
  return "ratio " + ratio_text(ours, bare) + "; goal ratio <= " + format("%.2f", goal) + ": " +
         verdict(bare > 0 && ours / bare <= goal);
}

std::string breakdown(const velmo::bench::IdleFigures& figures, bool memory) {
  std::string text;
  for (const auto& process : figures.processes) {
    text += (text.empty() ? "" : ", ") + process.name + " " +
            format(memory ? "%.1f" : "%.3f", memory ? process.pss_mb : process.cpu_percent);
  }
  return text;
}

// The threads that woke most, "process/thread×count wakes/s cpu%".
std::string wakes(const velmo::bench::IdleFigures& figures, std::size_t most = 8) {
  std::string text = format("%.1f wakes/s in all", figures.wakes_per_second);
  for (std::size_t i = 0; i < figures.threads.size() && i < most; ++i) {
    const auto& share = figures.threads[i];
    if (share.wakes_per_second < 0.05) break;
    text += (i == 0 ? "; " : ", ") + share.process + "/" + share.thread +
            (share.count > 1 ? format(" x%d", share.count) : std::string()) +
            format(" %.1f/s %.3f%%", share.wakes_per_second, share.cpu_percent);
  }
  return text;
}

std::string cpu_source(const velmo::bench::IdleFigures& figures) {
  return figures.cpu_precise ? "process CPU clocks" : "clock ticks of 10 ms";
}

std::string settling(const velmo::bench::IdleFigures& figures) {
  return figures.settled ? format("settled %.0f s after it was up", figures.settle_seconds)
                         : format("not settled after %.0f s, measured anyway", figures.settle_seconds);
}

void report_programs(Report& report, const ProgramFigures& figures) {
  const auto& ours = figures.shown;
  const auto& bare = figures.bare;
  report.line(format("memory once settled (summed PSS of the process tree, MB): ours %.1f, bare WebKitGTK %.1f, ",
                     ours.pss_mb, bare.pss_mb) +
              ratio_goal(ours.pss_mb, bare.pss_mb, kMemoryGoal));
  report.line("  ours: " + breakdown(ours, true) + " (" + settling(ours) + ")");
  report.line("  bare: " + breakdown(bare, true) + " (" + settling(bare) + ")");
  // PSS splits the engine's shared pages with every program mapping them, other tests'
  // engines too; summed RSS counts them whole, so it does not fall when others run.
  report.line(format("  summed RSS, unmoved by other programs mapping the engine (MB): ours %.1f, bare WebKitGTK "
                     "%.1f, ratio ",
                     ours.rss_mb, bare.rss_mb) +
              ratio_text(ours.rss_mb, bare.rss_mb));
  report.line(format("idle CPU, mean of %d rounds of %d s each, taken in turn (%% of one core): ours %.3f, bare "
                     "WebKitGTK %.3f, ratio ",
                     kIdleRounds, static_cast<int>(kIdleWindow.count()), ours.cpu_percent, bare.cpu_percent) +
              ratio_text(ours.cpu_percent, bare.cpu_percent) + format("; goal ratio <= %.2f: ", kIdleRatioGoal) +
              verdict(bare.cpu_percent > 0 && ours.cpu_percent / bare.cpu_percent <= kIdleRatioGoal));
  report.line("  ours: " + breakdown(ours, false) + " (" + cpu_source(ours) + ")");
  report.line("  bare: " + breakdown(bare, false) + " (" + cpu_source(bare) + ")");
  report.line("  ours, wakes: " + wakes(ours));
  report.line("  bare, wakes: " + wakes(bare));
  const auto& hidden = figures.hidden;
  report.line(format("started hidden (--background, status-bar host): memory %.1f MB, idle CPU %.3f %% of one core; "
                     "goal <= %.2f %%: ",
                     hidden.pss_mb, hidden.cpu_percent, kIdleCpuGoal) +
              verdict(hidden.cpu_percent <= kIdleCpuGoal));
  report.line("  memory: " + breakdown(hidden, true) + "; CPU: " + breakdown(hidden, false) + " (" + settling(hidden) +
              format(", its last ten seconds under %.2f %% on average; ", kIdleCpuGoal) + cpu_source(hidden) + ")");
  report.line("  wakes: " + wakes(hidden));
}

#if VELMO_BENCH_SIGNED_IN
void report_signed_in(Report& report, const SignedInFigures& figures) {
  report.line("signed in, against the local provider (no baseline: the bare program's page has no account):");
  for (const auto& [what, idle] : {std::pair<const char*, const velmo::bench::IdleFigures&>{"home", figures.home},
                                   {"portal tab \"Factures\" open", figures.portal}}) {
    report.line(format("  %s: memory once settled %.1f MB (summed RSS %.1f MB), idle CPU over %d s %.3f %% of one core",
                       what, idle.pss_mb, idle.rss_mb, static_cast<int>(kIdleWindow.count()), idle.cpu_percent));
    report.line("    memory: " + breakdown(idle, true) + "; CPU: " + breakdown(idle, false) + " (" + settling(idle) +
                ", " + cpu_source(idle) + ")");
    report.line("    wakes: " + wakes(idle));
  }
}
#endif

}  // namespace

int main() {
  // First, while this process has no thread besides its own.
  network_isolated = isolate_network();
  Report report;
  const std::string load_at_start = load_average();
  bool failed = false;

  // The processes first, before this process's own web views share the engine's pages
  // with them. VELMO_BENCH_IN_PROCESS_ONLY=1 takes only the round trip and the first paint,
  // for a profile of them.
  const bool in_process_only = std::getenv("VELMO_BENCH_IN_PROCESS_ONLY") != nullptr;
  if (in_process_only) {
    report.line("memory and idle CPU of the program: not measured (VELMO_BENCH_IN_PROCESS_ONLY)");
  } else if (kSanitized) {
    report.line("memory and idle CPU of the program: not measured in a sanitizer build");
  } else {
    const LoadWatch programs_load;
    if (auto programs = measure_programs()) {
      report_programs(report, *programs);
      report.line("  " + programs_load.verdict());
    } else {
      report.line("memory and idle CPU: a measure failed: " + programs.error());
      failed = true;
    }
#if VELMO_BENCH_SIGNED_IN
    const LoadWatch signed_in_load;
    if (auto signed_in = measure_signed_in()) {
      report_signed_in(report, *signed_in);
      report.line("  " + signed_in_load.verdict());
    } else {
      report.line("signed in: a measure failed: " + signed_in.error());
      failed = true;
    }
#else
    report.line("signed in: not measured, this build has no local provider");
#endif
  }

  const LoadWatch in_process_load;
  if (auto in_process = measure_in_process()) {
    const auto& f = *in_process;
    report.line(format("command round trip (median of %d batches of %d, us): ours %.1f, bare WebKitGTK %.1f, ",
                       kTripBatches, kTripsPerBatch, f.trip_ours, f.trip_bare) +
                ratio_goal(f.trip_ours, f.trip_bare, kTripGoal));
    report.line("  both sides placed alike: " + f.trip_placement);
    report.line(format("start-up to first paint (median of %d, ms): ours %.1f, bare WebKitGTK %.1f, ", kStarts,
                       f.start_ours, f.start_bare) +
                ratio_goal(f.start_ours, f.start_bare, kStartGoal));
    report.line("  " + in_process_load.verdict());
  } else {
    report.line("round trip and first paint: a measure failed (" + in_process.error() + ")");
    failed = true;
  }
  report.publish(std::string("shell bench, ") + VELMO_BENCH_CODE + ", embedded page: " +
                 (velmo::core::embedded_assets().placeholder ? "placeholder" : "web/dist") + ", " + processors() +
                 ", load average " + load_at_start + " at the start and " + load_average() + " at the end, " +
                 (network_isolated ? "in a network namespace of its own" : "in the machine's network"));
  return failed ? 1 : 0;
}
