// Our web-view layer against bare WebKitGTK, side by side in one run, on a private Xvfb:
//  - the command round trip page -> native -> page: our invoke() (bridge, JSON, capability
//    check, CommandHandler, responder) against a bare script message handler that replies
//    with what it got;
//  - start-up to first paint: our main window showing the embedded page through the
//    private scheme (Brotli, policy) against a bare window showing the same files from a
//    bare scheme handler with the bytes ready in memory.
// Prints the figures and the ratios (ours / bare); exits non-zero when a measure failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/web_view_inputs.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/webview/gtk_web_view_host.h"
#include "shell/virtual_display.h"

namespace {

using namespace std::chrono_literals;
using velmo::Json;

constexpr int kRoundTrips = 2000;
constexpr int kStarts = 5;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The loop blocks until something happens; a short tick wakes it to look at the clock
  // and at conditions other threads change.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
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

// The script both sides run for the round trip: `call` sends one call and resolves with
// its answer. Answers the mean time of one call in microseconds.
std::string round_trip_body(const std::string& call) {
  return "const call = " + call + ";\n" +
         "for (let i = 0; i < 50; i++) await call(i);\n"
         "const start = performance.now();\n"
         "for (let i = 0; i < " + std::to_string(kRoundTrips) + "; i++) {\n"
         "  const answer = await call(i);\n"
         "  if (answer.args.i !== i) throw new Error('wrong answer');\n"
         "}\n"
         "return (performance.now() - start) * 1000 / " + std::to_string(kRoundTrips) + ";";
}

// When the page's first contentful paint happened, in ms since the epoch (0: not yet).
const char* const kFirstPaint =
    "const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
    "return paint ? performance.timeOrigin + paint.startTime : 0;";

// ---- The bare engine ----

struct Bare {
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::string> files;  // path -> plain bytes, ready before the clock starts
};

void bare_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto it = bare->files.find(path != nullptr ? path : "/");
  if (it == bare->files.end()) it = bare->files.find("/index.html");
  const std::string& body = it->second;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   std::string(velmo::core::content_type_for(it->first)).c_str());
  g_object_unref(stream);
}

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
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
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

}  // namespace

int main() {
  auto& display = velmo::shell_test::VirtualDisplay::instance();
  if (display.name().empty()) {
    std::fprintf(stderr, "shell_bench: %s\n", display.error().c_str());
    return 1;
  }
  const velmo::core::AssetTable& assets = velmo::core::embedded_assets();
  auto config = std::make_shared<const velmo::core::AppConfig>(velmo::core::build_app_config(assets));
  velmo::platform::GtkWebViewOptions options;
  options.ephemeral = true;
  velmo::platform::GlibMainThread main_thread;
  auto created = velmo::platform::GtkWebViewHost::create(main_thread, velmo::core::web_view_inputs(config), options);
  if (!created) {
    std::fprintf(stderr, "shell_bench: %s\n", created.error().c_str());
    return 1;
  }
  auto host = *created;
  host->set_command_handler([](velmo::platform::CommandCall&& call) {
    call.responder(Json{{"name", call.name}, {"args", call.args}});
    return true;
  });

  Bare bare;
  bare.context = webkit_web_context_new_ephemeral();
  for (const auto& entry : assets.entries) {
    if (auto plain = velmo::core::brotli_decompress(entry.compressed, entry.plain_size)) {
      bare.files.emplace(std::string(entry.path), std::move(*plain));
    }
  }
  webkit_web_context_register_uri_scheme(bare.context, "bare", bare_scheme, &bare, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(bare.context), "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(bare.context),
                                                              "bare");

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
  if (!open_ours(*host, "guidance-overlay", "index.html?overlay=guide")) return 1;
  const auto ours_trip = our_script(
      *host, round_trip_body("(i) => window.__VELMO__.invoke('guidance_snapshot', {i})"), "guidance-overlay");
  (void)host->destroy("guidance-overlay");
  auto window = open_bare(bare, "bare://localhost/index.html?overlay=guide");
  pump_until([&] { return window->loaded; }, 30s);
  const auto bare_trip = bare_script(
      window->view, round_trip_body("(i) => window.webkit.messageHandlers.echo.postMessage("
                                    "JSON.stringify({name: 'guidance_snapshot', args: {i}})).then(JSON.parse)"));
  gtk_widget_destroy(window->window);

  if (!ours_trip || !bare_trip || ours_start.size() < 3 || bare_start.size() < 3) {
    std::fprintf(stderr, "shell_bench: a measure failed (round trips %s/%s, starts %zu/%zu)\n",
                 ours_trip ? "ok" : "failed", bare_trip ? "ok" : "failed", ours_start.size(), bare_start.size());
    return 1;
  }
  const double trip_ours = ours_trip->get<double>();
  const double trip_bare = bare_trip->get<double>();
  const double start_ours = median(ours_start);
  const double start_bare = median(bare_start);
  std::printf("command round trip (mean of %d, us): ours %.1f, bare WebKitGTK %.1f, ratio %.2f\n", kRoundTrips,
              trip_ours, trip_bare, trip_ours / trip_bare);
  std::printf("start-up to first paint (median of %d, ms): ours %.1f, bare WebKitGTK %.1f, ratio %.2f\n", kStarts,
              start_ours, start_bare, start_ours / start_bare);
  std::printf("embedded page: %s\n", assets.placeholder ? "placeholder" : "web/dist");
  g_object_unref(bare.context);
  return 0;
}
