// The stand-in's way to a local page in the real engine: the page's calls reach the media
// with the view's label and come back (answers and refusals), events reach the owning
// view, received video is fetched from the private scheme under the page's own policy,
// and a page that goes takes its objects with it, also when its engine process ends.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/web_view_inputs.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/webview/gtk_web_view_host.h"
#include "platform/linux/webview/rtc_script.h"
#include "support/virtual_display.h"
#include "support/web_engine_fixture.h"

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;
using shell_test::kEngineWait;

// The id of the one capture it hands out: a text that would end a script if an event naming
// it were not written safely into the page.
constexpr const char* kCaptureId = "track-</script>é";

// Answers {op:"echo"} with what it was told and a capture with one track, refuses anything
// else, and serves two received tracks.
class RecordingMedia final : public RtcMedia {
 public:
  void set_event_sink(RtcEventSink sink) override { this->sink = std::move(sink); }
  void call(const std::string& owner, const Json& message, RtcReply reply) override {
    if (message.value("op", "") == "echo") return reply(Json{{"owner", owner}, {"message", message}});
    // As the real stand-in does: answered from its worker, which holds the reply last.
    if (message.value("op", "") == "later") {
      workers.emplace_back([reply = std::move(reply), owner] { reply(Json{{"later", owner}}); });
      return;
    }
    if (message.value("op", "") == "getDisplayMedia") {
      return reply(
          Json{{"trackId", kCaptureId},
               {"label", "Écran"},
               {"settings", {{"width", 64}, {"height", 48}, {"frameRate", 15}, {"displaySurface", "monitor"}}}});
    }
    reply(std::unexpected(rtc_error("NotAllowedError", "refused here")));
  }
  void poll_video(const std::string& owner, const std::string& track, std::int64_t after,
                  RtcVideoReply reply) override {
    polls.push_back(owner + "|" + track + "|" + std::to_string(after));
    if (track == "live") return reply({RtcVideoPoll::Kind::Units, std::string("\x00\x01unit", 6)});
    if (track == "gone") return reply({RtcVideoPoll::Kind::Ended, {}});
    reply({RtcVideoPoll::Kind::NotFound, {}});
  }
  void close_owner(const std::string& owner) override { closed.push_back(owner); }
  void shutdown() override { ++shutdowns; }

  ~RecordingMedia() override {
    for (auto& worker : workers) worker.join();
  }

  RtcEventSink sink;
  std::vector<std::thread> workers;
  std::vector<std::string> polls;
  std::vector<std::string> closed;
  int shutdowns = 0;
};

class WebViewRtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = shell_test::VirtualDisplay::instance();
    ASSERT_FALSE(display.name().empty()) << display.error();
    static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
    GtkWebViewOptions options;
    options.ephemeral = true;
    options.rtc = media;
    auto created = GtkWebViewHost::create(main, core::web_view_inputs(config), options);
    ASSERT_TRUE(created) << created.error();
    host = *created;
  }
  void TearDown() override {
    host.reset();
    EXPECT_GE(media->shutdowns, 1);
  }

  void open(const std::string& label) {
    WindowSettings settings;
    settings.label = label;
    settings.title = "Mon Velmo";
    settings.url = local_page_url("index.html");
    settings.size = {800, 600};
    ASSERT_TRUE(host->create_window(std::move(settings)));
    ASSERT_TRUE(host->pump_until([&] { return host->page_loaded(label); }, kEngineWait));
  }

  Json run(const std::string& label, const std::string& body) {
    auto result = host->run_script(label, body, 10s);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  GlibMainThread main;
  std::shared_ptr<RecordingMedia> media = std::make_shared<RecordingMedia>();
  std::shared_ptr<GtkWebViewHost> host;
};

TEST_F(WebViewRtcTest, CallsEventsAndVideoReachTheOwningPage) {
  open("main");
  const Json answers = run("main", R"JS(
    const handler = window.webkit.messageHandlers.velmoRtc;
    const echo = await handler.postMessage({ op: "echo", n: 1 });
    const later = await Promise.all([1, 2, 3].map(() => handler.postMessage({ op: "later" })));
    let refused = null;
    try { await handler.postMessage({ op: "other" }); } catch (error) { refused = String(error); }
    // A caller without the view's token (as a frame inside the page would be) is refused.
    let untokened = null;
    try { await Object.getPrototypeOf(handler).postMessage.call(handler, { op: "echo" }); }
    catch (error) { untokened = String(error); }
    return { echo, later, refused, untokened };
  )JS");
  EXPECT_EQ(answers["echo"]["owner"], "main");
  EXPECT_EQ(answers["later"], Json::parse(R"([{"later":"main"},{"later":"main"},{"later":"main"}])"));
  // Member by member: the engine's copy of the page's object does not always keep its order.
  const Json& echoed = answers["echo"]["message"];
  EXPECT_EQ(echoed.size(), 2u) << echoed.dump();
  EXPECT_EQ(echoed.value("op", ""), "echo");
  EXPECT_EQ(echoed.value("n", 0), 1);
  EXPECT_NE(answers["refused"].get<std::string>().find("NotAllowedError: refused here"), std::string::npos);
  EXPECT_NE(answers["untokened"].get<std::string>().find("NotAllowedError"), std::string::npos);

  // An event reaches the page's own objects in the view that owns them, and no other view:
  // the capture's track ends when its end is told to this view.
  run("main", R"JS(
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
    window.__seen = [];
    stream.getVideoTracks()[0].addEventListener("ended", () => window.__seen.push("ended"));
    return null;
  )JS");
  media->sink("elsewhere", Json{{"type", "trackended"}, {"trackId", kCaptureId}});
  media->sink("main", Json{{"type", "trackended"}, {"trackId", kCaptureId}});
  ASSERT_TRUE(host->pump_until([&] { return run("main", "return window.__seen.length;") == 1; }, kEngineWait));
  EXPECT_EQ(run("main", "return window.__seen;"), Json::array({"ended"}));

  // Under the page's own content security policy.
  const Json fetched = run("main", R"JS(
    const get = async (path) => {
      const answer = await fetch("velmo://localhost/__rtc/video/" + path);
      return { status: answer.status, type: answer.headers.get("content-type"),
               bytes: Array.from(new Uint8Array(await answer.arrayBuffer())) };
    };
    return { live: await get("live?after=41"), gone: await get("gone?after=0"), other: await get("nobody") };
  )JS");
  EXPECT_EQ(fetched["live"]["status"], 200);
  EXPECT_EQ(fetched["live"]["type"], "application/octet-stream");
  EXPECT_EQ(fetched["live"]["bytes"], Json::array({0, 1, 'u', 'n', 'i', 't'}));
  EXPECT_EQ(fetched["gone"]["status"], 410);
  EXPECT_EQ(fetched["other"]["status"], 404);
  ASSERT_GE(media->polls.size(), 3u);
  EXPECT_EQ(media->polls[0], "main|live|41");
  EXPECT_EQ(media->polls[2], "main|nobody|-1");

  // A reload replaces the page: what it owned goes; so does all of a destroyed window's.
  EXPECT_TRUE(media->closed.empty());
  run("main", "location.reload(); return null;");
  ASSERT_TRUE(host->pump_until([&] { return !media->closed.empty(); }, kEngineWait));
  EXPECT_EQ(media->closed.back(), "main");
  ASSERT_TRUE(host->destroy("main"));
  ASSERT_TRUE(host->pump_until([&] { return media->closed.size() >= 2; }, kEngineWait));
  EXPECT_EQ(media->closed.back(), "main");
}

TEST(RtcScriptTest, ThePolicyLetsThePageFetchFromItsOwnOrigin) {
  const struct {
    const char* policy;
    const char* expected;
  } cases[] = {
      {"default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'",
       "default-src 'self'; connect-src velmo://localhost ipc: http://ipc.localhost; object-src 'none'"},
      {"connect-src 'self'", "connect-src 'self'"},
      {"connect-src velmo://localhost", "connect-src velmo://localhost"},
      {"default-src 'self'", "default-src 'self'"},
      {"x-connect-src a; connect-src b", "x-connect-src a; connect-src velmo://localhost b"},
  };
  for (const auto& entry : cases) EXPECT_EQ(webview::with_rtc_connect_source(entry.policy), entry.expected);
}

TEST(RtcScriptTest, VideoRequestsNameATrackAndACursor) {
  const auto plain = webview::read_rtc_video_request("/__rtc/video/remote-3", "after=17");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->track_id, "remote-3");
  EXPECT_EQ(plain->after, 17);
  EXPECT_FALSE(plain->key);
  const auto first = webview::read_rtc_video_request("/__rtc/video/remote-3", "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->after, -1);
  const auto lost = webview::read_rtc_video_request("/__rtc/video/remote-3", "after=40&key=1");
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->after, 40);
  EXPECT_TRUE(lost->key);
  for (const auto& [path, query] : std::vector<std::pair<std::string, std::string>>{
           {"/__rtc/video/", ""}, {"/__rtc/video/a/b", ""}, {"/__rtc/video/a", "after=x"}, {"/index.html", ""}}) {
    EXPECT_FALSE(webview::read_rtc_video_request(path, query).has_value()) << path << "?" << query;
  }
}

// A page whose engine process ends takes its objects with it at once: loaded again or not
// (the fourth end within a minute is left as it is), no capture or peer outlives it.
TEST_F(WebViewRtcTest, APageWhoseEngineProcessEndsGivesBackItsObjects) {
  open("main");
  const auto page_answers = [&] {
    const auto answer = host->run_script("main", "return 1;", 2s);
    return answer && *answer == 1;
  };
  for (int end = 1; end <= 4; ++end) {
    ASSERT_TRUE(host->pump_until(page_answers, 30s)) << "no live page before end " << end;
    const std::size_t before = media->closed.size();
    ASSERT_GT(shell_test::kill_engine_page_processes(), 0);
    ASSERT_TRUE(host->pump_until([&] { return media->closed.size() > before; }, kEngineWait))
        << "the page's objects outlived its process at end " << end;
    EXPECT_EQ(media->closed.back(), "main");
  }
}

}  // namespace
}  // namespace velmo::platform
