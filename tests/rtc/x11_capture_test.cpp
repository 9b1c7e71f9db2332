// Captures of the X screen through ximagesrc on a private display: a window at its own
// size, whose closing ends the track, a region of the screen at an even size, and captures
// started while another runs.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "rtc_harness.h"
#include "support/virtual_display.h"
// Last: Xlib's macros (None, Bool, Status) clash with the names above.
#include <X11/Xlib.h>

namespace velmo::rtc_test {
namespace {

// The region of the screen from its top left corner that a picker answers.
platform::CaptureSource monitor_region(std::string label, int width, int height) {
  platform::CaptureSource region;
  region.kind = platform::CaptureSource::Kind::Monitor;
  region.label = std::move(label);
  region.width = width;
  region.height = height;
  return region;
}

TEST(X11CaptureTest, AWindowIsCapturedAtItsSizeAndItsClosingEndsTheTrack) {
  const auto& display = shell_test::VirtualDisplay::instance();
  ASSERT_FALSE(display.name().empty()) << display.error();
  Display* x = XOpenDisplay(display.name().c_str());
  ASSERT_NE(x, nullptr);
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 10, 400, 300, 0, 0, 0x3366CC);
  XStoreName(x, window, "Tableur de test");
  XMapWindow(x, window);
  XSync(x, False);
  XWindowAttributes attributes{};
  const auto mapped_by = std::chrono::steady_clock::now() + 5s;
  while ((XGetWindowAttributes(x, window, &attributes) == 0 || attributes.map_state != IsViewable) &&
         std::chrono::steady_clock::now() < mapped_by) {
    XSync(x, False);
  }
  ASSERT_EQ(attributes.map_state, IsViewable);

  auto picker = std::make_shared<ScriptedPicker>();
  platform::GstRtcOptions options;
  options.picker = picker;
  options.x_display = display.name();
  GstRtcMedia media(options);
  EventLog events;
  media.set_event_sink([&](const std::string& owner, const Json& event) { events.add(owner, event); });

  platform::CaptureSource shared;
  shared.kind = platform::CaptureSource::Kind::Window;
  shared.label = "Tableur de test";
  shared.xid = window;
  picker->will_answer(shared);
  const auto track = call(media, "main", {{"op", "getDisplayMedia"}, {"frameRate", 15}, {"surface", nullptr}});
  ASSERT_TRUE(track.has_value()) << track.error();
  EXPECT_EQ((*track)["label"], "Tableur de test");
  EXPECT_EQ((*track)["settings"],
            (Json{{"width", 400}, {"height", 300}, {"frameRate", 15}, {"displaySurface", "window"}}));

  XDestroyWindow(x, window);
  XSync(x, False);
  const std::string id = (*track)["trackId"];
  EXPECT_TRUE(events.wait_for("main", [&](const Json& e) { return of_type(e, "trackended") && e["trackId"] == id; }))
      << "the track outlived its window";
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  while (media.live_pipelines() > 0 && std::chrono::steady_clock::now() < gone_by) std::this_thread::yield();
  EXPECT_EQ(media.live_pipelines(), 0u);

  // A region of the screen; an odd width is cut to the even size the encoders take.
  picker->will_answer(monitor_region("Écran 1 (641 × 480)", 641, 480));
  const auto screen = call(media, "main", {{"op", "getDisplayMedia"}, {"frameRate", 15}, {"surface", "monitor"}});
  ASSERT_TRUE(screen.has_value()) << screen.error();
  EXPECT_EQ((*screen)["settings"]["width"], 640);
  EXPECT_EQ((*screen)["settings"]["height"], 480);
  EXPECT_EQ((*screen)["settings"]["displaySurface"], "monitor");
  ASSERT_TRUE(call(media, "main", {{"op", "stopTrack"}, {"trackId", (*screen)["trackId"]}}).has_value());
  EXPECT_EQ(media.live_pipelines(), 0u);
  // Stopping it by the page is no end of its own: no event.
  media.shutdown();
  for (const Json& event : events.of("main")) EXPECT_NE(event["trackId"], (*screen)["trackId"]) << event.dump();
  XCloseDisplay(x);
}

// A source switched during a share: the new capture starts while the first runs. ximagesrc
// opens its display as it starts, and a running capture holds the server grabbed around
// each frame and takes Xlib's process-wide lock inside the grab, while an opening that
// meets a grab waits for the server with that lock held: the two waited for each other for
// ever. The whole screen is taken first, so that its grabs fill much of each frame time.
TEST(X11CaptureTest, CapturesStartedBesideARunningOneStartAndTheFirstRunsOn) {
  const auto& display = shell_test::VirtualDisplay::instance();
  ASSERT_FALSE(display.name().empty()) << display.error();
  auto picker = std::make_shared<ScriptedPicker>();
  platform::GstRtcOptions options;
  options.picker = picker;
  options.x_display = display.name();
  // The media's own account: a capture that was held and never let go would give no frame
  // at the next start.
  std::mutex said_mutex;
  std::vector<std::string> said;
  options.log = [&](const std::string& line) {
    std::lock_guard hold(said_mutex);
    said.push_back(line);
  };
  GstRtcMedia media(options);
  EventLog events;
  media.set_event_sink([&](const std::string& owner, const Json& event) { events.add(owner, event); });

  picker->will_answer(monitor_region("Écran 1", 1280, 860));
  const auto first = call(media, "main", {{"op", "getDisplayMedia"}, {"frameRate", 30}, {"surface", "monitor"}});
  ASSERT_TRUE(first.has_value()) << first.error();

  for (int i = 0; i < 64; ++i) {
    picker->will_answer(monitor_region("Écran 1", 320, 240));
    const auto next = call(media, "main", {{"op", "getDisplayMedia"}, {"frameRate", 30}, {"surface", "monitor"}});
    ASSERT_TRUE(next.has_value()) << "start " << i << ": " << next.error();
    ASSERT_TRUE(call(media, "main", {{"op", "stopTrack"}, {"trackId", (*next)["trackId"]}}).has_value());
  }
  EXPECT_EQ(media.live_pipelines(), 1u);
  for (const Json& event : events.of("main")) EXPECT_FALSE(of_type(event, "trackended")) << event.dump();
  {
    std::lock_guard hold(said_mutex);
    EXPECT_TRUE(said.empty()) << said.front();
  }
  ASSERT_TRUE(call(media, "main", {{"op", "stopTrack"}, {"trackId", (*first)["trackId"]}}).has_value());
  media.shutdown();
}

}  // namespace
}  // namespace velmo::rtc_test
