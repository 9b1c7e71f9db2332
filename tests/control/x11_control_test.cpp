// Remote control and guidance on a real X display (Xvfb): XTest input lands where the
// server says, key strokes reach a window, and the overlay and banner windows are built
// click-through, unfocusable and above the others.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "control/control_banner.h"
#include "control/control_devices.h"
#include "guidance/guidance_overlay.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/input_idle.h"
#include "platform/linux/x11_window_watch.h"
#include "platform/linux/xtest_input_injector.h"
#include "support/virtual_display.h"
#include "support/web_engine_fixture.h"

// After the test framework, whose names X11's macros (None, Bool) would otherwise take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace velmo::control_test {
namespace {

using namespace std::chrono_literals;
using shell_test::kEngineWait;

// A display connection of the test's own, beside the injector's and GTK's.
class XConnection {
 public:
  XConnection() : display_(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

 private:
  Display* display_;
};

std::optional<std::string> utf8_property(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string value(reinterpret_cast<char*>(data), count);
  XFree(data);
  return value;
}

// The top-level window titled `title`; 0 when there is none.
Window find_window(Display* display, const std::string& title) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    if (utf8_property(display, children[i], "_NET_WM_NAME") == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::vector<Atom> atom_list(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<const Atom*>(data);
    atoms.assign(values, values + count);
    XFree(data);
  }
  return atoms;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A client holding the server grabbed makes every new connection wait for its release.
// Xlib's XOpenDisplay waits with its process-wide lock held, and the screen capture
// (ximagesrc) takes that lock inside its own grab: a connection opened on first use
// beside a running capture waited for ever, and so did everything that takes the lock
// (GDK's error traps on the main thread). The injector and the idle counter open their
// connections when they are made and the window watch connects through XCB, so while the
// server is held each of them waits for its answer and the lock stays free.
TEST(X11Connections, AskingDuringAServerGrabLeavesXlibsLockFree) {
  ASSERT_FALSE(shell_test::VirtualDisplay::instance().name().empty()) << shell_test::VirtualDisplay::instance().error();
  platform::XTestInputInjector injector;
  platform::X11InputIdle idle;
  platform::X11WindowWatch watch;
  XConnection holder;
  ASSERT_NE(holder.get(), nullptr);
  const Window root = DefaultRootWindow(holder.get());
  XGrabServer(holder.get());
  XSync(holder.get(), False);

  auto pointer = std::async(std::launch::async, [&] { return injector.pointer_location(); });
  auto idle_time = std::async(std::launch::async, [&] { return idle.seconds_since_input(); });
  auto shown = std::async(std::launch::async, [&] { return watch.mapped({static_cast<std::uint32_t>(root)}); });
  // Long enough for each asker to be waiting on the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(pointer.wait_for(0s), std::future_status::ready) << "the grab did not hold the injector back";
  // What GDK's error trap does: set an error handler, under Xlib's process-wide lock.
  auto lock_taker = std::async(std::launch::async, [] { XSetErrorHandler(XSetErrorHandler(ignore_x_error)); });
  const bool lock_was_free = lock_taker.wait_for(5s) == std::future_status::ready;

  XUngrabServer(holder.get());
  XSync(holder.get(), False);
  EXPECT_TRUE(lock_was_free) << "a connection waiting on the grab held Xlib's lock";
  lock_taker.wait();
  ASSERT_EQ(pointer.wait_for(kEngineWait), std::future_status::ready);
  EXPECT_TRUE(pointer.get().has_value());
  ASSERT_EQ(idle_time.wait_for(kEngineWait), std::future_status::ready);
  EXPECT_TRUE(idle_time.get().has_value());
  ASSERT_EQ(shown.wait_for(kEngineWait), std::future_status::ready);
  EXPECT_EQ(shown.get(), std::optional<std::vector<bool>>(std::vector<bool>{true}));
}

// The watch answers each window: shown, unmapped, gone.
TEST(X11Connections, TheWindowWatchTellsShownUnmappedAndGoneWindowsApart) {
  ASSERT_FALSE(shell_test::VirtualDisplay::instance().name().empty()) << shell_test::VirtualDisplay::instance().error();
  XConnection x;
  ASSERT_NE(x.get(), nullptr);
  const Window shown = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 0, 0, 50, 50, 0, 0, 0);
  const Window hidden = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 0, 0, 50, 50, 0, 0, 0);
  const Window gone = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(x.get(), shown);
  XDestroyWindow(x.get(), gone);
  XSync(x.get(), False);
  platform::X11WindowWatch watch;
  const std::vector<std::uint32_t> asked = {static_cast<std::uint32_t>(shown), static_cast<std::uint32_t>(hidden),
                                            static_cast<std::uint32_t>(gone)};
  EXPECT_EQ(watch.mapped(asked), std::optional<std::vector<bool>>(std::vector<bool>{true, false, false}));
  // The connection outlives an error: the next question is answered as well.
  EXPECT_EQ(watch.mapped({static_cast<std::uint32_t>(shown)}),
            std::optional<std::vector<bool>>(std::vector<bool>{true}));
  platform::X11WindowWatch nowhere(":9999");
  EXPECT_EQ(nowhere.mapped(asked), std::nullopt);
  XDestroyWindow(x.get(), shown);
  XDestroyWindow(x.get(), hidden);
}

class X11ControlTest : public shell_test::WebEngineTest {
 protected:
  // Runs the main loop until the window titled `title` is mapped and answers it.
  Window window_titled(Display* display, const std::string& title) {
    Window found = 0;
    host().pump_until(
        [&] {
          XSync(display, False);
          found = find_window(display, title);
          XWindowAttributes attributes;
          return found != 0 && XGetWindowAttributes(display, found, &attributes) && attributes.map_state == IsViewable;
        },
        5s);
    return found;
  }
};

TEST_F(X11ControlTest, AnInjectedMoveLandsWhereTheServerPutsThePointer) {
  XConnection x;
  ASSERT_NE(x.get(), nullptr);
  platform::XTestInputInjector injector;
  ASSERT_TRUE(injector.trusted());
  const std::pair<double, double> points[] = {{10, 20}, {640.4, 480.6}, {0, 0}};
  for (const auto& [px, py] : points) {
    ASSERT_TRUE(injector.post_mouse(platform::MouseEventType::Moved, platform::MouseButton::Left, {px, py}));
    // The injector only flushes its connection; its own round trip makes sure the server
    // has handled the move before another connection asks where the pointer is.
    const auto seen = injector.pointer_location();
    ASSERT_TRUE(seen);
    Window root = 0;
    Window child = 0;
    int root_x = -1;
    int root_y = -1;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    ASSERT_TRUE(XQueryPointer(x.get(), DefaultRootWindow(x.get()), &root, &child, &root_x, &root_y, &wx, &wy, &mask));
    EXPECT_EQ(root_x, static_cast<int>(std::lround(px)));
    EXPECT_EQ(root_y, static_cast<int>(std::lround(py)));
    EXPECT_EQ(seen->x, root_x);
    EXPECT_EQ(seen->y, root_y);
  }
}

TEST_F(X11ControlTest, TheProgramsOwnEventIsRegisteredOnceItsConnectionAnswered) {
  // What the local-user detector stands on: once the injector's connection has answered,
  // the server's idle counter has counted the event posted before, whichever connection
  // reads the counter.
  auto injector = std::make_shared<platform::XTestInputInjector>();
  control::ControlDevices devices(injector, std::make_shared<platform::X11InputIdle>(), nullptr);
  ASSERT_TRUE(injector->trusted());
  for (int round = 0; round < 3; ++round) {
    // Input well before the post, so that the counter's reset shows.
    const auto quiet_since = devices.monotonic_ms();
    ASSERT_TRUE(host().pump_until(
        [&] {
          const auto span = devices.last_local_input();
          return span && control::control_clock_difference(devices.monotonic_ms(), span->latest_ms) > 50 &&
                 control::control_clock_difference(devices.monotonic_ms(), quiet_since) > 50;
        },
        5s));
    const std::uint32_t posted = devices.monotonic_ms();
    ASSERT_TRUE(injector->post_mouse(platform::MouseEventType::Moved, platform::MouseButton::Left, {30.0 + round, 40}));
    const std::uint32_t settled = devices.settle_posts();
    const auto span = devices.last_local_input();
    ASSERT_TRUE(span.has_value());
    EXPECT_GE(control::control_clock_difference(span->latest_ms, posted), 0) << "round " << round;
    EXPECT_LE(control::control_clock_difference(span->earliest_ms, settled), 0) << "round " << round;
  }
}

TEST_F(X11ControlTest, KeyStrokesReachAFocusedWindow) {
  XConnection x;
  Display* display = x.get();
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | ExposureMask);
  XMapRaised(display, window);
  XSync(display, False);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);

  platform::XTestInputInjector injector;
  ASSERT_TRUE(injector.post_key(8, true, platform::kFlagCommand));  // c with Command
  ASSERT_TRUE(injector.post_key(8, false, platform::kFlagCommand));
  ASSERT_TRUE(injector.post_unicode(u"é", true));
  ASSERT_TRUE(injector.post_unicode(u"é", false));

  struct Pressed {
    KeySym keysym;
    unsigned int state;
  };
  std::vector<Pressed> pressed;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (pressed.size() < 3 && std::chrono::steady_clock::now() < until) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      pressed.push_back({XLookupKeysym(&event.xkey, 0), event.xkey.state});
    }
    if (pressed.size() < 3) XSync(display, False);
  }
  // Control (from Command) goes down first, then c with the Control state, then é.
  ASSERT_GE(pressed.size(), 3u);
  EXPECT_EQ(pressed[0].keysym, static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(pressed[1].keysym, static_cast<KeySym>('c'));
  EXPECT_NE(pressed[1].state & ControlMask, 0u);
  EXPECT_EQ(pressed[2].keysym, static_cast<KeySym>(XK_eacute));
  XDestroyWindow(display, window);
}

// Text typed into a GTK entry comes out as it was sent: keymap characters through their own
// key and level (no shifted or doubled letters), the others through the spare keys. The
// entry reads only after all the strokes were posted (its main loop runs afterwards), so a
// spare key remapped before the entry read its earlier stroke would show up as a repeated
// character.
TEST_F(X11ControlTest, TypedTextReachesAGtkEntryAsSentEvenWhenItReadsLate) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_window_set_title(GTK_WINDOW(window), "Velmo typing test");
  gtk_widget_show_all(window);
  XConnection x;
  Display* display = x.get();
  ASSERT_NE(display, nullptr);
  const Window xid = window_titled(display, "Velmo typing test");
  ASSERT_NE(xid, 0u);
  XSetInputFocus(display, xid, RevertToParent, CurrentTime);
  XSync(display, False);
  gtk_widget_grab_focus(entry);
  host().pump_until([&] { return gtk_widget_has_focus(entry); }, kEngineWait);

  platform::XTestInputInjector injector;
  const struct {
    std::u16string text;
    std::string wanted;
  } cases[] = {
      {u"Bonjour é", "Bonjour é"},
      {u"éàè", "éàè"},
      {u"Hélène à côté", "Hélène à côté"},
  };
  for (const auto& c : cases) {
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    for (const char16_t unit : c.text) {
      const std::u16string character(1, unit);
      ASSERT_TRUE(injector.post_unicode(character, true));
      ASSERT_TRUE(injector.post_unicode(character, false));
    }
    host().pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == c.wanted; }, kEngineWait);
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), c.wanted);
  }
  gtk_widget_destroy(window);
}

// Wheel amounts smaller than a notch add up instead of each scrolling a whole notch.
TEST_F(X11ControlTest, SmallWheelAmountsAddUpToNotches) {
  XConnection x;
  Display* display = x.get();
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 300, 0, 0, 0);
  XSelectInput(display, window, ButtonPressMask);
  XMapRaised(display, window);
  XSync(display, False);
  platform::XTestInputInjector injector;
  ASSERT_TRUE(injector.post_mouse(platform::MouseEventType::Moved, platform::MouseButton::Left, {100, 100}));
  (void)injector.pointer_location();  // a round trip: the move is in before the scrolls

  auto presses_after = [&](std::vector<std::int32_t> amounts) {
    for (const auto amount : amounts) EXPECT_TRUE(injector.post_scroll(amount));
    (void)injector.pointer_location();
    XSync(display, False);
    std::vector<unsigned int> buttons;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
    }
    return buttons;
  };
  EXPECT_EQ(presses_after({10, 10, 10, 10}), std::vector<unsigned int>{});
  EXPECT_EQ(presses_after({10}), std::vector<unsigned int>{4});
  EXPECT_EQ(presses_after({-120}), (std::vector<unsigned int>{5, 5}));
  EXPECT_EQ(presses_after({-30}), (std::vector<unsigned int>{5}));  // -20 left over, then -50
  XDestroyWindow(display, window);
}

TEST_F(X11ControlTest, TheOverlayIsClickThroughAndNeverFocused) {
  XConnection x;
  Display* display = x.get();
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(host().create_window(guidance::overlay_window_settings()));
  const std::string label(guidance::guidance_overlay_label);
  ASSERT_TRUE(host().set_ignore_cursor_events(label, true));
  ASSERT_TRUE(host().set_physical_position(label, {0, 0}));
  ASSERT_TRUE(host().set_physical_size(label, {640, 480}));
  ASSERT_TRUE(host().show(label));
  const Window overlay = window_titled(display, "Velmo · Guide");
  ASSERT_NE(overlay, 0u);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, overlay, &attributes));
  EXPECT_EQ(attributes.width, 640) << "it covers the monitor";
  EXPECT_EQ(attributes.height, 480);

  int count = -1;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, overlay, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0) << "an empty input shape: the mouse goes to the windows below";
  if (rectangles != nullptr) XFree(rectangles);

  XWMHints* hints = XGetWMHints(display, overlay);
  ASSERT_NE(hints, nullptr);
  EXPECT_NE(hints->flags & InputHint, 0);
  EXPECT_FALSE(hints->input) << "the window manager never gives it the keyboard";
  XFree(hints);
  const auto state = atom_list(display, overlay, "_NET_WM_STATE");
  EXPECT_NE(std::ranges::find(state, XInternAtom(display, "_NET_WM_STATE_ABOVE", False)), state.end());
}

TEST_F(X11ControlTest, XvfbIsAnX11SessionWithoutACompositor) {
  // So guidance is refused to the user here, while the overlay window itself (built directly
  // above) still works.
  const platform::LinuxDesktopSession session;
  EXPECT_EQ(session.display_server(), platform::DisplayServer::X11);
  EXPECT_FALSE(session.composited());
}

TEST_F(X11ControlTest, TheBannerStaysAboveTheMainWindow) {
  XConnection x;
  Display* display = x.get();
  ASSERT_NE(display, nullptr);
  open_window("main");
  const std::string label(control::assist_banner_label);
  ASSERT_TRUE(host().create_window(control::banner_window_settings()));
  const auto place = control::banner_geometry({1, 0, 0, 1280, 1024});
  ASSERT_TRUE(host().set_physical_size(label, place.size));
  ASSERT_TRUE(host().set_physical_position(label, place.position));
  ASSERT_TRUE(host().set_always_on_top(label, true));
  ASSERT_TRUE(host().show(label));
  const Window banner = window_titled(display, "Velmo · Le technicien a la main");
  ASSERT_NE(banner, 0u);
  const auto state = atom_list(display, banner, "_NET_WM_STATE");
  EXPECT_NE(std::ranges::find(state, XInternAtom(display, "_NET_WM_STATE_ABOVE", False)), state.end())
      << "kept above by the window manager";
  XWMHints* hints = XGetWMHints(display, banner);
  ASSERT_NE(hints, nullptr);
  EXPECT_FALSE(hints->input);
  XFree(hints);

  // Stacking: the banner is above the main window in the server's order.
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count));
  const Window main = find_window(display, "Mon Velmo");
  int banner_at = -1;
  int main_at = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == banner) banner_at = static_cast<int>(i);
    if (children[i] == main) main_at = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  EXPECT_GT(banner_at, main_at);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, banner, &attributes));
  EXPECT_EQ(attributes.width, 680);
  EXPECT_EQ(attributes.height, 76);
  EXPECT_EQ(attributes.x, 300);
  screenshot("control-assist-banner");
}

}  // namespace
}  // namespace velmo::control_test
