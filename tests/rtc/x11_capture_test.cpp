// Captures of the X screen through ximagesrc on a private display: a window at its own
// size, whose closing ends the track, and a region of the screen at an even size.
#include <gtest/gtest.h>

#include "rtc_harness.h"
#include "support/virtual_display.h"
// Last: Xlib's macros (None, Bool, Status) clash with the names above.
#include <X11/Xlib.h>

namespace velmo::rtc_test {
namespace {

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
  platform::CaptureSource monitor;
  monitor.kind = platform::CaptureSource::Kind::Monitor;
  monitor.label = "Écran 1 (641 × 480)";
  monitor.width = 641;
  monitor.height = 480;
  picker->will_answer(monitor);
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

}  // namespace
}  // namespace velmo::rtc_test
