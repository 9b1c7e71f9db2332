/*
 * Lists the monitors and the other programs' X11 windows, shows them in a modal GTK window with
 * small pictures, and hands the chosen one, or nothing, to a callback. Opening a picker returns at
 * once; the answer comes later from the GTK main loop, and every way out (button, key, closed
 * window, cancel by owner) goes through one finish step that answers at most once. Each open
 * picker keeps its state in a record attached to its window as object data, which is how a cancel
 * finds it and how it gets freed. All of this must run on GTK's thread.
 */
#include "platform/linux/rtc/gtk_screen_picker.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/linux/rtc/picker_texts.h"

namespace velmo::platform {
namespace {

// Gives nullopt when the property is missing, has another type or is empty. The length of 1024
// counts 32-bit units, so at most 4096 bytes are read.
std::optional<std::string> utf8_property(Display* display, Window window, const char* name) {
  const Atom property = XInternAtom(display, name, False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, utf8, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  // UTF8_STRING items are 8 bits wide, so count is a number of bytes. The text is copied before
  // Xlib's buffer is freed.
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  if (type != utf8 || text.empty()) return std::nullopt;
  return text;
}

// Tries the UTF-8 title first and falls back to the older WM_NAME through XFetchName. An empty
// title counts as none, and shareable_sources leaves such a window out.
std::optional<std::string> window_title(Display* display, Window window) {
  if (auto name = utf8_property(display, window, "_NET_WM_NAME")) return name;
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return std::nullopt;
  std::string text = name;
  XFree(name);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<unsigned long> window_pid(Display* display, Window window) {
  const Atom property = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  // Xlib hands over items of format 32 as C longs, even where a long has 64 bits, so the value has
  // to be read as unsigned long and not as a 32-bit integer.
  if (count == 1 && format == 32) pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return pid;
}

// Prefers the window manager's own list on the root window; a missing or empty list falls through
// to walking the root's children.
std::vector<Window> client_windows(Display* display) {
  const Window root = DefaultRootWindow(display);
  std::vector<Window> windows;
  // True asks only for an atom that already exists: None means that nobody on this X server has
  // ever named such a list, so there is nothing to read.
  const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", True);
  if (list != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      auto* ids = reinterpret_cast<Window*>(data);
      windows.assign(ids, ids + count);
      XFree(data);
      if (!windows.empty()) return windows;
    }
  }
  // No window manager: the root's mapped children stand for the top-level windows.
  Window root_back = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &count) == 0) return windows;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // Override-redirect windows are those that bypass the window manager, such as menus and
    // tooltips, so they are not offered as windows to share.
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        !attributes.override_redirect) {
      windows.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return windows;
}

std::set<Window> own_windows() {
  std::set<Window> own;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(at->data));
    // A toplevel that isn't realized yet has no GdkWindow and so no X id to exclude.
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) own.insert(gdk_x11_window_get_xid(window));
  }
  // Frees only the list's cells; the widgets in it still belong to GTK.
  g_list_free(toplevels);
  return own;
}

GtkWindow* window_of_owner(const std::string& owner) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    // The owner is matched against a label stored on the toplevel as object data. Toplevels
    // without one are passed over, and if several match, the last in the list wins.
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(at->data), "velmo-window-label"));
    if (label != nullptr && owner == label) found = GTK_WINDOW(at->data);
  }
  g_list_free(toplevels);
  return found;
}

// A small picture of what a row shares, where the X server gives one at once.
GtkWidget* thumbnail_of(const CaptureSource& source) {
  // Null means that the row is shown without a picture; pick goes on with the label alone.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  GdkPixbuf* picture = nullptr;
  if (source.kind == CaptureSource::Kind::Monitor) {
    picture =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), source.x, source.y, source.width, source.height);
  } else if (source.kind == CaptureSource::Kind::Window) {
    // What the window shows on the screen, read from the root: another program's window
    // read through a foreign GdkWindow comes back black.
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The window belongs to another program and may be gone by now. Without the trap, the X error
    // would reach GDK's handler, which ends the program.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    int left = 0;
    int top = 0;
    Window child = 0;
    const bool placed = XGetWindowAttributes(x, source.xid, &attributes) != 0 && attributes.map_state == IsViewable &&
                        XTranslateCoordinates(x, source.xid, DefaultRootWindow(x), 0, 0, &left, &top, &child) != 0;
    gdk_x11_display_error_trap_pop_ignored(display);
    GdkWindow* root = gdk_get_default_root_window();
    // The right and bottom edges are worked out before left and top are clamped. A window 500 wide
    // at left = -100 gives right = 400 and then left = 0, so the 400 visible pixels are read;
    // clamping first would give 500.
    const int right = std::min(gdk_window_get_width(root), left + attributes.width);
    const int bottom = std::min(gdk_window_get_height(root), top + attributes.height);
    left = std::max(0, left);
    top = std::max(0, top);
    if (placed && right > left && bottom > top) {
      picture = gdk_pixbuf_get_from_window(root, left, top, right - left, bottom - top);
    }
  }
  if (picture == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  // Scales to 96 pixels wide and keeps the proportions: 1920x1080 becomes 96x54. A very flat
  // picture such as 3000x10 would come to height 0 in integer division, hence the minimum of 1.
  GdkPixbuf* small = width > 0 && height > 0
                         ? gdk_pixbuf_scale_simple(picture, 96, std::max(1, 96 * height / width), GDK_INTERP_BILINEAR)
                         : nullptr;
  g_object_unref(picture);
  if (small == nullptr) return nullptr;
  GtkWidget* image = gtk_image_new_from_pixbuf(small);
  // The image widget holds its own reference to the pixbuf, so this one is dropped.
  g_object_unref(small);
  return image;
}

// The state of one open picker. It is heap-allocated in pick and deleted when its window is
// finalized, so signal handlers on that window can use it as their data.
struct PickerRun {
  std::string owner;
  GtkWidget* window = nullptr;
  GtkWidget* list = nullptr;
  std::vector<CaptureSource> sources;
  std::function<void(std::optional<CaptureSource>)> done;
  bool finished = false;

  // Ends the picker and answers exactly once; later calls return at once. Sharing with no row
  // selected answers nullopt, just like a cancel.
  void finish(bool share) {
    if (finished) return;
    // Set before the answer is called, so that a callback which leads back here can't cause a
    // second answer.
    finished = true;
    std::optional<CaptureSource> chosen;
    if (share) {
      GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
      // Rows are added in the order of sources and never sorted, so a row's index is also the
      // index of its source.
      const int index = row != nullptr ? gtk_list_box_row_get_index(row) : -1;
      if (index >= 0 && index < static_cast<int>(sources.size())) chosen = sources[static_cast<std::size_t>(index)];
    }
    auto answer = std::move(done);
    GtkWidget* held = window;
    window = nullptr;
    // The window goes after the answer, on the loop's next turn; it owns this record.
    if (held != nullptr)
      g_idle_add(
          [](gpointer widget) -> gboolean {
            // Dropping the window also frees the record through the destroy notify set in pick.
            // That is why this waits for the loop: finish is usually running inside a signal
            // handler of this very window.
            gtk_widget_destroy(GTK_WIDGET(widget));
            return G_SOURCE_REMOVE;
          },
          held);
    if (answer) answer(std::move(chosen));
  }
};

}  // namespace

std::string monitor_label(int number, int width, int height) {
  return std::string(picker_texts::kScreen) + " " + std::to_string(number) + " (" + std::to_string(width) + " × " +
         std::to_string(height) + ")";
}

// Monitors come first, then windows. Without a display the list is empty, and on a display that
// isn't X11 it holds the monitors alone.
std::vector<CaptureSource> shareable_sources() {
  std::vector<CaptureSource> sources;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return sources;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // GDK reports geometry in application pixels, while the source is kept in device pixels: at
    // scale 2, a 1920x1080 monitor at x = 1920 becomes 3840x2160 at x = 3840.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    CaptureSource source;
    source.kind = CaptureSource::Kind::Monitor;
    source.x = area.x * scale;
    source.y = area.y * scale;
    source.width = area.width * scale;
    source.height = area.height * scale;
    source.label = monitor_label(i + 1, source.width, source.height);
    sources.push_back(source);
  }
  if (!GDK_IS_X11_DISPLAY(display)) return sources;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // Any listed window can close while it is being queried, so the whole loop runs under one trap.
  // Nothing between here and the pop may return early, or the trap would stay pushed.
  gdk_x11_display_error_trap_push(display);
  const std::set<Window> own = own_windows();
  const auto pid = static_cast<unsigned long>(getpid());
  for (const Window window : client_windows(x)) {
    // Leaves out this program's own windows, by X id and by process id. A window that states no
    // process id compares unequal and is kept.
    if (own.contains(window) || window_pid(x, window) == pid) continue;
    const auto title = window_title(x, window);
    if (!title) continue;
    CaptureSource source;
    source.kind = CaptureSource::Kind::Window;
    source.xid = window;
    source.label = *title;
    XWindowAttributes attributes{};
    // If the size can't be read, the window is still offered, with the width and height left at
    // their defaults.
    if (XGetWindowAttributes(x, window, &attributes) != 0) {
      source.width = attributes.width;
      source.height = attributes.height;
    }
    sources.push_back(source);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return sources;
}

// Builds and shows the picker, then returns; done is called later, from finish.
void GtkScreenPicker::pick(const PickRequest& request, std::function<void(std::optional<CaptureSource>)> done) {
  auto* run = new PickerRun;
  run->owner = request.owner;
  // Taken once, before the picker's window exists, and not refreshed while it is open, so the row
  // indexes stay valid.
  run->sources = shareable_sources();
  run->done = std::move(done);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  run->window = window;
  // Ties the record's life to the window. If the window is destroyed without an answer, this still
  // answers nullopt; window is cleared first so that finish doesn't queue a second destroy of a
  // widget already going away.
  g_object_set_data_full(G_OBJECT(window), "velmo-picker", run, [](gpointer held) {
    auto* record = static_cast<PickerRun*>(held);
    record->window = nullptr;
    record->finish(false);
    delete record;
  });
  gtk_window_set_title(GTK_WINDOW(window), picker_texts::kTitle);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
  if (GtkWindow* parent = window_of_owner(request.owner)) {
    gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
  run->list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(run->list), GTK_SELECTION_BROWSE);
  gtk_container_add(GTK_CONTAINER(scroller), run->list);
  GtkListBoxRow* preselected = nullptr;
  for (const CaptureSource& source : run->sources) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    if (GtkWidget* thumbnail = thumbnail_of(source)) gtk_box_pack_start(GTK_BOX(line), thumbnail, FALSE, FALSE, 0);
    GtkWidget* text = gtk_label_new(source.label.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(line), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(run->list), line);
    // The list box wraps each added child that isn't a row in a GtkListBoxRow of its own, so the
    // row is the line's parent.
    GtkListBoxRow* row = GTK_LIST_BOX_ROW(gtk_widget_get_parent(line));
    // The monitors come first: a page that hints at a monitor gets the first one, as does
    // any other.
    if (preselected == nullptr) preselected = row;
  }
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  GtkWidget* cancel = gtk_button_new_with_label(picker_texts::kCancel);
  GtkWidget* share = gtk_button_new_with_label(picker_texts::kShare);
  gtk_container_add(GTK_CONTAINER(buttons), cancel);
  gtk_container_add(GTK_CONTAINER(buttons), share);
  gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_widget_set_can_default(share, TRUE);
  gtk_window_set_default(GTK_WINDOW(window), share);
  // With nothing to share, only cancelling is left.
  gtk_widget_set_sensitive(share, preselected != nullptr);
  g_signal_connect(cancel, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<PickerRun*>(data)->finish(false); }), run);
  g_signal_connect(share, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<PickerRun*>(data)->finish(true); }), run);
  // A GTK list box activates rows on a single click unless told otherwise, so clicking a row
  // shares it at once.
  g_signal_connect(run->list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer data) {
                     static_cast<PickerRun*>(data)->finish(true);
                   }),
                   run);
  // Return shares and Escape cancels wherever the focus is.
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                     auto* record = static_cast<PickerRun*>(data);
                     // This handler runs before the window's own key handling, and TRUE stops the
                     // key there: Return shares even while the Cancel button has the focus. Other
                     // keys pass on, so the arrows still move the selection.
                     if (event->keyval == GDK_KEY_Escape) {
                       record->finish(false);
                       return TRUE;
                     }
                     if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
                       record->finish(true);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   run);
  // Closing the window is a cancel.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<PickerRun*>(data)->finish(false);
                     // TRUE keeps GTK from destroying the window itself; finish has already queued
                     // that, and the queued call needs the widget to be still there.
                     return TRUE;
                   }),
                   run);
  gtk_widget_show_all(window);
  if (preselected != nullptr) {
    gtk_list_box_select_row(GTK_LIST_BOX(run->list), preselected);
    gtk_widget_grab_focus(GTK_WIDGET(preselected));
  }
  gtk_window_present(GTK_WINDOW(window));
}

// Answers nullopt for each unfinished picker of this owner; other owners' pickers stay open.
void GtkScreenPicker::cancel(const std::string& owner) {
  std::vector<PickerRun*> open;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    auto* run = static_cast<PickerRun*>(g_object_get_data(G_OBJECT(at->data), "velmo-picker"));
    // The runs are collected first and finished after the walk, because finish calls the caller's
    // code, which may open or close windows.
    if (run != nullptr && !run->finished && run->owner == owner) open.push_back(run);
  }
  g_list_free(toplevels);
  for (PickerRun* run : open) run->finish(false);
}

}  // namespace velmo::platform
