// The picker on a private X display, driven by its keyboard through xdotool as a user
// would: Escape cancels, Return shares the selection, the arrows move it.
#include "platform/linux/rtc/gtk_screen_picker.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/virtual_display.h"
#include "support/web_engine_fixture.h"
// Last: Xlib's macros (None, Bool) clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;
using shell_test::kEngineWait;
namespace fs = std::filesystem;

constexpr const char* kPickerTitle = "Choisir ce que vous partagez";

// Runs the main loop until `done` or `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

GtkWindow* toplevel_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at != nullptr; at = at->next) {
    const char* own = gtk_window_get_title(GTK_WINDOW(at->data));
    if (own != nullptr && g_strcmp0(own, title) == 0 && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      found = GTK_WINDOW(at->data);
    }
  }
  g_list_free(all);
  return found;
}

class ScreenPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = shell_test::VirtualDisplay::instance();
    ASSERT_FALSE(display.name().empty()) << display.error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The program's own window, which asks: never offered.
    own_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(own_), "Mon Velmo");
    g_object_set_data_full(G_OBJECT(own_), "velmo-window-label", g_strdup("main"), g_free);
    gtk_widget_show(own_);
    // Another program's window, on a connection of its own.
    other_display_ = XOpenDisplay(display.name().c_str());
    ASSERT_NE(other_display_, nullptr);
    other_ = XCreateSimpleWindow(other_display_, DefaultRootWindow(other_display_), 40, 40, 320, 200, 0, 0, 0xFFFFFF);
    XStoreName(other_display_, other_, "Tableur de test");
    XMapWindow(other_display_, other_);
    XSync(other_display_, False);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(own_); }, kEngineWait));
  }
  void TearDown() override {
    if (own_ != nullptr) gtk_widget_destroy(own_);
    if (other_display_ != nullptr) XCloseDisplay(other_display_);
    pump_until([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  // Opens the picker for the program's window, types `keys` into it, and answers what it
  // chose (nothing when it cancelled); `seen` is called while it is open.
  std::optional<std::optional<CaptureSource>> choose(const std::string& keys,
                                                     const std::function<void(GtkWindow*)>& seen = {}) {
    std::optional<std::optional<CaptureSource>> answer;
    GtkScreenPicker picker;
    picker.pick(PickRequest{"main", true}, [&](std::optional<CaptureSource> chosen) { answer = std::move(chosen); });
    GtkWindow* window = toplevel_titled(kPickerTitle);
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return answer;
    // The X server shows it before it can take the focus.
    bool shown = false;
    const gulong on_map =
        g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                           *static_cast<bool*>(data) = true;
                           return FALSE;
                         }),
                         &shown);
    EXPECT_TRUE(pump_until([&] { return shown; }, kEngineWait));
    g_signal_handler_disconnect(window, on_map);
    if (seen) seen(window);
    // The focus to this very window, then the keys as typed (XTEST, to the focused window).
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    const std::string command = "xdotool windowfocus " + std::to_string(xid) + " && xdotool key --delay 30 " + keys;
    gchar* argv[] = {g_strdup("/bin/sh"), g_strdup("-c"), g_strdup(command.c_str()), nullptr};
    GPid child = 0;
    bool typed = false;
    const gboolean started =
        g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                      nullptr, nullptr, &child, nullptr);
    for (gchar* arg : argv) g_free(arg);
    EXPECT_TRUE(started);
    if (started) {
      g_child_watch_add(
          child,
          [](GPid pid, gint, gpointer data) {
            g_spawn_close_pid(pid);
            *static_cast<bool*>(data) = true;
          },
          &typed);
    }
    EXPECT_TRUE(pump_until([&] { return answer.has_value() && typed; }, kEngineWait)) << "no answer to " << keys;
    // The picker's window goes once it has answered.
    EXPECT_TRUE(pump_until([] { return toplevel_titled(kPickerTitle) == nullptr; }, 5s));
    // The X server has it gone too before the next picker is looked for.
    gdk_display_sync(gdk_display_get_default());
    return answer;
  }

  GtkWidget* own_ = nullptr;
  Display* other_display_ = nullptr;
  Window other_ = 0;
};

TEST_F(ScreenPickerTest, ListsMonitorsAndOtherProgramsWindowsOnly) {
  const auto sources = shareable_sources();
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources[0].kind, CaptureSource::Kind::Monitor);
  EXPECT_EQ(sources[0].label, "Écran 1 (1280 × 860)");
  EXPECT_EQ(sources[0].width, 1280);
  bool other_listed = false;
  for (const auto& source : sources) {
    EXPECT_NE(source.label, "Mon Velmo");
    if (source.kind == CaptureSource::Kind::Window && source.xid == other_) {
      other_listed = true;
      EXPECT_EQ(source.label, "Tableur de test");
      EXPECT_EQ(source.width, 320);
    }
  }
  EXPECT_TRUE(other_listed);
}

// The pictures of the picker's rows, in order.
void collect_pictures(GtkWidget* widget, std::vector<GdkPixbuf*>& out) {
  if (GTK_IS_IMAGE(widget) && gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_PIXBUF) {
    out.push_back(gtk_image_get_pixbuf(GTK_IMAGE(widget)));
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* at = children; at != nullptr; at = at->next) collect_pictures(GTK_WIDGET(at->data), out);
    g_list_free(children);
  }
}

// The share of a picture's pixels that are light (each channel above 200).
double light_share(GdkPixbuf* picture) {
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  long light = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
    }
  }
  return width * height > 0 ? static_cast<double>(light) / (width * height) : 0;
}

TEST_F(ScreenPickerTest, EscapeCancelsReturnSharesTheMonitorArrowsReachAWindow) {
  const auto cancelled = choose("Escape", [&](GtkWindow* window) {
    // Each row shows what it shares: the other program's white window as white.
    std::vector<GdkPixbuf*> pictures;
    collect_pictures(GTK_WIDGET(window), pictures);
    ASSERT_EQ(pictures.size(), 2u) << "the monitor and the other program's window";
    EXPECT_GT(light_share(pictures[1]), 0.8);
    // Modal to the asking window, as a system picker is; a picture of it for the record.
    EXPECT_TRUE(gtk_window_get_modal(window));
    EXPECT_EQ(gtk_window_get_transient_for(window), GTK_WINDOW(own_));
    pump_until([] { return false; }, 300ms);
    const auto folder = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "artifacts";
    fs::create_directories(folder);
    const std::string shot = "import -display " + std::string(std::getenv("DISPLAY")) + " -window root '" +
                             (folder / "rtc-picker.png").string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(shot.c_str()), 0);
  });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());

  const auto monitor = choose("Return");
  ASSERT_TRUE(monitor.has_value() && monitor->has_value());
  EXPECT_EQ((*monitor)->kind, CaptureSource::Kind::Monitor);
  EXPECT_EQ((*monitor)->label, "Écran 1 (1280 × 860)");

  const auto sources = shareable_sources();
  std::string keys;
  for (std::size_t i = 0;
       i < sources.size() && !(sources[i].kind == CaptureSource::Kind::Window && sources[i].xid == other_); ++i) {
    keys += "Down ";
  }
  const auto window = choose(keys + "Return");
  ASSERT_TRUE(window.has_value() && window->has_value());
  EXPECT_EQ((*window)->kind, CaptureSource::Kind::Window);
  EXPECT_EQ((*window)->xid, other_);
  EXPECT_EQ((*window)->label, "Tableur de test");
}

TEST_F(ScreenPickerTest, APickerClosesAsCancelledWhenItsPageGoes) {
  GtkScreenPicker picker;
  std::optional<std::optional<CaptureSource>> answer;
  picker.pick(PickRequest{"main", true}, [&](std::optional<CaptureSource> chosen) { answer = std::move(chosen); });
  ASSERT_TRUE(pump_until([] { return toplevel_titled(kPickerTitle) != nullptr; }, 5s));
  // Another view's page going leaves it open (a cancel answers at once).
  picker.cancel("second");
  EXPECT_FALSE(answer.has_value());
  EXPECT_NE(toplevel_titled(kPickerTitle), nullptr);
  picker.cancel("main");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_TRUE(pump_until([] { return toplevel_titled(kPickerTitle) == nullptr; }, 5s));
  // Nothing more is answered when the window goes.
  answer.reset();
  pump_until([] { return !g_main_context_pending(nullptr); }, 2s);
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace velmo::platform
