// The Linux notifier and status-bar icon against stand-ins of the desktop's services on a
// private session bus: neither waits for a service that holds its answers back.
#include <glib.h>

#include <chrono>
#include <cstdlib>

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/notifier.h"
#include "platform/linux/tray_icon.h"

// Last: Xlib's macros (None, Status) would rename GoogleTest's own.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// The sanitizer build runs these in-process: what GTK, GLib and fontconfig keep until exit
// is theirs, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libfontconfig\nleak:libcairo\nleak:libpango\nleak:libharfbuzz\nleak:libatk\nleak:libX11\n"
         "leak:libxkbcommon\nleak:libgdk_pixbuf\nleak:libayatana\nleak:libdbusmenu\nleak:libnotify\n";
}

namespace velmo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The process's display and bus end after its last test, not at exit, where GTK's own
// clean-up could still talk to them.
class ProcessDesktopEnd : public ::testing::Environment {
 public:
  void TearDown() override { end_process_desktop(); }
};

[[maybe_unused]] ::testing::Environment* const process_desktop_end =
    ::testing::AddGlobalTestEnvironment(new ProcessDesktopEnd);

// On the process's one display and bus (GTK and GLib's session-bus connection are bound
// to the first ones they meet, whichever suite met them). Each test brings its own
// stand-ins.
class DesktopBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree();
    (void)process_desktop();
    ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "no display for GTK"; }

  static const std::string& bus_address() { return process_desktop().bus.address(); }

  // Runs the main loop until `done` or `limit`; the longest the loop went without
  // running a 20 ms tick.
  static std::chrono::milliseconds pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    struct Ticks {
      Clock::time_point last = Clock::now();
      Clock::duration longest{};
    } ticks;
    const guint tick = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* seen = static_cast<Ticks*>(data);
          const auto now = Clock::now();
          seen->longest = std::max(seen->longest, now - seen->last);
          seen->last = now;
          return G_SOURCE_CONTINUE;
        },
        &ticks);
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest);
  }

  // libnotify keeps one proxy for the whole process, which learns that a new service took
  // the name on the default main context: the loop runs until a call through it reaches
  // the stand-in now on the bus.
  static bool notification_service_reached() {
    if (!notify_is_initted() && !notify_init("Mon Velmo")) return false;
    bool reached = false;
    pump_until(
        [&reached] {
          char* name = nullptr;
          char* vendor = nullptr;
          char* version = nullptr;
          char* spec_version = nullptr;
          reached = notify_get_server_info(&name, &vendor, &version, &spec_version);
          for (char* text : {name, vendor, version, spec_version}) g_free(text);
          return reached;
        },
        kStateLimit);
    return reached;
  }

  static platform::TrayIconSpec spec(const std::string& id, std::optional<std::string>& lost) {
    platform::TrayIconSpec spec;
    spec.id = id;
    spec.tooltip = "Mon Velmo";
    spec.menu = {{false, "open", "Ouvrir Mon Velmo", true}};
    spec.on_unavailable = [&lost](const std::string& reason) { lost = reason; };
    return spec;
  }

  static std::filesystem::path icon_folder() { return tree_->root() / "icons"; }

 private:
  static inline TempTree* tree_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(DesktopBus, NoticesGoOutInTheOrderGiven) {
  DesktopServices services(bus_address(), false);
  ASSERT_TRUE(notification_service_reached());
  platform::LibnotifyNotifier notifier("Mon Velmo");
  for (const char* title : {"un", "deux", "trois"}) ASSERT_TRUE(notifier.show(title, "<b>corps</b>"));
  ASSERT_TRUE(eventually([&] { return services.notices().size() == 3; }, kStateLimit));
  const auto notices = services.notices();
  EXPECT_EQ(notices[0].title, "un");
  EXPECT_EQ(notices[1].title, "deux");
  EXPECT_EQ(notices[2].title, "trois");
  EXPECT_EQ(notices[0].body, "&lt;b&gt;corps&lt;/b&gt;");
}

TEST_F(DesktopBus, NoticesDoNotWaitForAServiceThatHangs) {
  DesktopServices hanging(bus_address(), false, StandInDelays{.notify = 20s});
  ASSERT_TRUE(notification_service_reached());
  const auto started = Clock::now();
  {
    platform::LibnotifyNotifier notifier("Mon Velmo");
    for (const char* title : {"quatre", "cinq"}) EXPECT_TRUE(notifier.show(title, ""));
    EXPECT_LT(Clock::now() - started, 200ms) << "show() waited for the service";
    ASSERT_TRUE(eventually([&] { return !hanging.notices().empty(); }, kStateLimit));
    EXPECT_EQ(hanging.notices()[0].title, "quatre");
    EXPECT_EQ(hanging.notices().size(), 1u) << "the next notice waits for the service's answer";
  }
  // Its end does not wait for the held-back answer either.
  EXPECT_LT(Clock::now() - started, 15s);
}

TEST_F(DesktopBus, TheIconIsBuiltAtOnceAndGoesWhenTheWatcherNeverAnswers) {
  DesktopServices services(bus_address(), true, StandInDelays{.watcher = 20s});
  platform::GlibMainThread main;
  platform::AppIndicatorTrayIcons icons(main, icon_folder());
  std::optional<std::string> lost;
  const auto started = Clock::now();
  // Waiting for the watcher would end in the probe's time-out and a refusal.
  ASSERT_TRUE(icons.build(spec("velmo-dudadu-hanging", lost)));
  EXPECT_FALSE(lost);
  EXPECT_TRUE(icons.set_tooltip("velmo-dudadu-hanging", "Mon Velmo"));

  const auto longest_gap = pump_until([&] { return lost.has_value(); }, 8s);
  ASSERT_TRUE(lost) << "no answer within the probe's limit counts as no status bar";
  EXPECT_EQ(*lost, "Aucune zone d’icônes dans la barre d’état.");
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, platform::kHostProbeLimit - 100ms);
  EXPECT_LT(waited, 7s);
  EXPECT_LT(longest_gap, platform::kHostProbeLimit - 500ms) << "the main loop stalled while the watcher was silent";
  EXPECT_FALSE(icons.set_tooltip("velmo-dudadu-hanging", "Mon Velmo")) << "the icon is gone";
}

TEST_F(DesktopBus, WithAHostTheIconRegistersAndStays) {
  DesktopServices services(bus_address(), true);
  platform::GlibMainThread main;
  platform::AppIndicatorTrayIcons icons(main, icon_folder());
  std::optional<std::string> lost;
  ASSERT_TRUE(icons.build(spec("velmo-dudadu-hosted", lost)));
  pump_until([&] { return !services.status_items().empty(); }, kStateLimit);
  EXPECT_FALSE(services.status_items().empty()) << "the icon registers with the watcher";
  // Past the probe's deadline: a host that said yes keeps the icon.
  pump_until([] { return false; }, platform::kHostProbeLimit + 1500ms);
  EXPECT_FALSE(lost);
  EXPECT_TRUE(icons.set_tooltip("velmo-dudadu-hosted", "Mon Velmo — Assistance Velmo en cours"));
  EXPECT_FALSE(icons.build(spec("velmo-dudadu-hosted-2", lost))) << "one icon per program";
}

// The panel can go away (and come back) long after the icon was built: the icon follows.
TEST_F(DesktopBus, TheIconGoesWithALaterLostHostAndComesBackWithTheNextOne) {
  auto services = std::make_unique<DesktopServices>(bus_address(), true);
  platform::GlibMainThread main;
  platform::AppIndicatorTrayIcons icons(main, icon_folder());
  std::optional<std::string> lost;
  int back = 0;
  auto built = spec("velmo-dudadu-followed", lost);
  built.on_available = [&back] { ++back; };
  ASSERT_TRUE(icons.build(std::move(built)));
  pump_until([&] { return !services->status_items().empty(); }, kStateLimit);
  pump_until([] { return false; }, platform::kHostProbeLimit + 500ms);
  ASSERT_FALSE(lost);

  services.reset();  // the panel, and its watcher, end
  pump_until([&] { return lost.has_value(); }, kStateLimit);
  EXPECT_EQ(lost, "Aucune zone d’icônes dans la barre d’état.");
  EXPECT_FALSE(icons.set_tooltip("velmo-dudadu-followed", "Mon Velmo"));
  EXPECT_EQ(back, 0);

  services = std::make_unique<DesktopServices>(bus_address(), true);
  pump_until([&] { return back > 0 && !services->status_items().empty(); }, kStateLimit);
  EXPECT_EQ(back, 1);
  EXPECT_FALSE(services->status_items().empty()) << "the icon registers with the new host";
  EXPECT_TRUE(icons.set_tooltip("velmo-dudadu-followed", "Mon Velmo"));
}

TEST_F(DesktopBus, WithoutAWatcherTheIconGoesOrIsRefused) {
  DesktopServices services(bus_address(), false);
  platform::GlibMainThread main;
  std::optional<std::string> lost;
  // Built before the bus has answered: the answer takes it away soon after.
  platform::AppIndicatorTrayIcons early(main, icon_folder());
  ASSERT_TRUE(early.build(spec("velmo-dudadu-early", lost)));
  pump_until([&] { return lost.has_value(); }, kStateLimit);
  EXPECT_EQ(lost, "Aucune zone d’icônes dans la barre d’état.");

  // Built once the answer is in: refused at once.
  platform::AppIndicatorTrayIcons late(main, icon_folder());
  pump_until([] { return false; }, 1s);
  std::optional<std::string> never;
  const auto refused = late.build(spec("velmo-dudadu-late", never));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Aucune zone d’icônes dans la barre d’état.");
  EXPECT_FALSE(never);
}

// The harness's own connections look at windows that other programs make and drop: one
// listed a moment ago can be gone when its attributes are read. That call fails and the test
// process goes on, where Xlib's own handler (the one of a process without a toolkit, as the
// assistance tests are) ends it; an error on GTK's connection still reaches GTK's handler
// and its traps.
TEST_F(DesktopBus, AnXErrorOnAHarnessConnectionFailsOnlyTheCallAndGtksOwnStillReachGtk) {
  const std::string name = process_desktop().display.name();
  const XErrorHandler gtks = XSetErrorHandler(nullptr);  // Xlib's own, as without GTK
  Display* display = open_display(name);
  ASSERT_NE(display, nullptr);
  const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
  XDestroyWindow(display, gone);
  XWindowAttributes attributes{};
  EXPECT_EQ(XGetWindowAttributes(display, gone, &attributes), 0);
  XSync(display, False);
  close_display(display);

  XSetErrorHandler(gtks);
  Display* beside_gtk = open_display(name);
  ASSERT_NE(beside_gtk, nullptr);
  EXPECT_EQ(XGetWindowAttributes(beside_gtk, gone, &attributes), 0);
  GdkDisplay* gdk = gdk_display_get_default();
  ASSERT_NE(gdk, nullptr);
  gdk_x11_display_error_trap_push(gdk);
  (void)XGetWindowAttributes(gdk_x11_display_get_xdisplay(gdk), gone, &attributes);
  EXPECT_NE(gdk_x11_display_error_trap_pop(gdk), 0) << "GTK's trap saw the error on its connection";
  close_display(beside_gtk);
}

}  // namespace
}  // namespace velmo::e2e
