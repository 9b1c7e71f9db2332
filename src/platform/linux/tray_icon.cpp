/*
 * Shows one application icon with a menu in the desktop's status bar and follows, over the session
 * bus, whether a host is there to display it. The constructor only starts an asynchronous bus
 * request; on_bus then subscribes to the watcher's name and signals, and the results come together
 * in Shared::answer, which hides or shows the icon and tells the owner. build creates the icon
 * once and is refused after a negative answer, but not while the answer is pending. The host state
 * and the built icon are shared under one mutex. Each bus callback owns a reference to that shared
 * state, so a reply that comes after the destructor still finds it alive.
 */
#include "platform/linux/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <mutex>

#include "common/failure.h"
#include "platform/linux/private_folder.h"
#include "platform/platform_texts.h"

// An indicator that never falls back to a legacy tray icon: without a status-bar host
// there is no icon at all (the library's fallback icon also reads past the end of the
// icon theme's search path).
struct VelmoIndicator {
  // The parent has to be the first member: GObject casts the same pointer between the two types.
  AppIndicator parent;
};
struct VelmoIndicatorClass {
  AppIndicatorClass parent_class;
};
// Generates velmo_indicator_get_type and expects the two init functions below under exactly these
// names.
G_DEFINE_TYPE(VelmoIndicator, velmo_indicator, APP_INDICATOR_TYPE)

static void velmo_indicator_class_init(VelmoIndicatorClass* klass) {
  // GObject gives each subclass its own copy of the class structure, so clearing these entries
  // leaves plain AppIndicator objects unchanged.
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = nullptr;
  indicator->unfallback = nullptr;
}

// Has no work to do, but the type definition above refers to it.
static void velmo_indicator_init(VelmoIndicator*) {}

namespace velmo::platform {
namespace {

// Serves as the bus name and also as the interface name in the calls below.
const char* const watcher_name = "org.kde.StatusNotifierWatcher";
const char* const watcher_path = "/StatusNotifierWatcher";

// The handler is borrowed from the BuiltIcon, which must therefore outlive the menu; the id is the
// target's own copy.
struct MenuItemTarget {
  std::function<void(const std::string&)>* handler;
  std::string id;
};

// Runs inside GTK's C signal code, which a C++ exception must not cross. The test for an empty
// handler matters because calling an empty std::function throws.
void on_item_activated(GtkMenuItem*, gpointer data) {
  const auto* target = static_cast<MenuItemTarget*>(data);
  shielded([&] {
    if (target->handler != nullptr && *target->handler) (*target->handler)(target->id);
  });
}

// GLib runs this when the signal connection goes away, so a target lives exactly as long as its
// menu item can use it.
void free_target(gpointer data, GClosure*) { delete static_cast<MenuItemTarget*>(data); }

// Returns the bare icon name, without folder or ".png", because the indicator looks icons up by
// name and gets the folder separately as its theme path.
std::expected<std::string, std::string> write_icon_image(const std::filesystem::path& folder, const TrayImage& image) {
  if (!image.well_formed()) return Failure(icon_image_incorrect_text);
  if (auto ready = ensure_renewable_private_folder(folder, icon_folder_prefix); !ready) {
    return std::unexpected(ready.error());
  }
  // The pixbuf borrows the pixels without copying them, so the image must stay alive until the
  // unref below. A row takes four bytes per pixel: 32 pixels make 128 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return Failure(icon_image_incorrect_text);
  const std::string name = "velmo-dudadu-tray";
  const std::string path = (folder / (name + ".png")).string();
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  // Released before the result is checked, so success and failure both free it.
  g_object_unref(pixbuf);
  if (!saved) {
    if (error != nullptr) g_error_free(error);
    return Failure(icon_image_not_written_text);
  }
  return name;
}

}  // namespace

// The built icon lives as long as the process, like the icon itself: its menu's handlers
// point into it.
struct BuiltIcon {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(const std::string&)> on_unavailable;
  std::function<void()> on_available;
  bool gone = false;  // the status bar has no host now
};

struct AppIndicatorTrayIcons::Shared {
  // Asking lasts until the first answer. build accepts that state and relies on answer to hide the
  // icon later if no host turns up.
  enum class Host { Asking, Present, Absent };

  // Guards host, built and the built icon's gone flag. The bus fields below are left to the main
  // loop and need no lock.
  std::mutex mutex;
  Host host = Host::Asking;
  BuiltIcon* built = nullptr;
  // Shared by the bus request and every host query, so a single cancel ends them all.
  GCancellable* cancellable = g_cancellable_new();
  // Set on the main loop once the bus is there; undone by the destructor.
  GDBusConnection* bus = nullptr;
  guint name_watch = 0;
  guint host_signals = 0;

  ~Shared() { g_object_unref(cancellable); }

  // The status bar's answer, on the main loop: the first one decides, each later one
  // that differs takes the icon away or shows it again.
  void answer(bool present) {
    // Taken out under the lock and used after it: the owner's callbacks may call set_tooltip or
    // build, which lock the same mutex and would deadlock.
    BuiltIcon* icon = nullptr;
    {
      std::lock_guard hold(mutex);
      const Host now = present ? Host::Present : Host::Absent;
      if (host == now) return;
      host = now;
      // An icon built while the host was unknown starts with gone false. A first answer of
      // "present" thus changes nothing and calls nobody, while "absent" sets gone, hides the icon
      // and calls on_unavailable.
      if (built == nullptr || built->gone == !present) return;
      built->gone = !present;
      icon = built;
    }
    // Passive only hides the indicator; the object and its menu stay, so a returning host needs no
    // new build.
    app_indicator_set_status(icon->indicator, present ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    if (!present && icon->on_unavailable) shielded([&] { icon->on_unavailable(std::string(no_status_bar_text)); });
    if (present && icon->on_available) shielded([&] { icon->on_available(); });
  }
};

namespace {

using Shared = AppIndicatorTrayIcons::Shared;

void on_host_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the heap-allocated reference made for this call, so each return path frees it.
  std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // Cancelled means the owner is being destroyed, so nothing is reported. Other failures, such
    // as a timeout or no such service, count as no host.
    if (!cancelled) (*shared)->answer(false);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A reply of another type than boolean also counts as no host.
  const bool present =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  (*shared)->answer(present);
}

void ask_for_host(GDBusConnection* bus, const std::shared_ptr<Shared>& shared) {
  // Without auto-start, asking does not launch a watcher on a desktop that has none running.
  g_dbus_connection_call(bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kHostProbeLimit.count()),
                         shared->cancellable, on_host_reply, new std::shared_ptr<Shared>(shared));
}

std::shared_ptr<Shared>& shared_of(gpointer data) { return *static_cast<std::shared_ptr<Shared>*>(data); }
// GLib calls this when a subscription or name watch is removed, which drops its hold on the shared
// state.
void free_shared(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

// The watcher belongs to the panel: when its name goes, so does the host.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  // A running watcher may still have no host registered, so its appearance only leads to the
  // question.
  ask_for_host(bus, shared_of(data));
}
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) { shared_of(data)->answer(false); }

// A watcher that stays while hosts come and go says so by these signals.
void on_host_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                    gpointer data) {
  const std::string_view name(member);
  // Both signals lead to a fresh query instead of an answer, since another host may remain after
  // one has left.
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
    ask_for_host(bus, shared_of(data));
  }
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) (*shared)->answer(false);
    return;
  }
  Shared& state = **shared;
  // The reference from g_bus_get_finish is kept here and released by the destructor.
  state.bus = bus;
  // Subscribed before the name watch, which triggers the first query, so a host that changes right
  // after that query is not missed. No member name is given, so on_host_signal has to pick out its
  // two signals itself.
  state.host_signals = g_dbus_connection_signal_subscribe(bus, watcher_name, watcher_name, nullptr, watcher_path,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal,
                                                          new std::shared_ptr<Shared>(*shared), free_shared);
  // Calls one of the two at once with the name's present state, then on every change.
  state.name_watch =
      g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                     on_watcher_vanished, new std::shared_ptr<Shared>(*shared), free_shared);
}

}  // namespace

std::filesystem::path AppIndicatorTrayIcons::default_image_folder(std::string_view name) {
  return std::filesystem::path(g_get_user_cache_dir()) / std::string(name);
}

AppIndicatorTrayIcons::AppIndicatorTrayIcons(MainThread& main, std::filesystem::path image_folder)
    : main_(main), image_folder_(std::move(image_folder)), shared_(std::make_shared<Shared>()) {
  // The bus's own worker times the watcher's reply, so a main loop that starts late does
  // not make a slow answer out of a quick one.
  // Each bus callback owns one reference to the shared state.
  g_bus_get(G_BUS_TYPE_SESSION, shared_->cancellable, on_bus, new std::shared_ptr<Shared>(shared_));
}

// Cancelling comes first, so pending replies end without an answer. The watch and the subscription
// are then removed while the connection is still held. The built icon is left in place.
AppIndicatorTrayIcons::~AppIndicatorTrayIcons() {
  g_cancellable_cancel(shared_->cancellable);
  // The bus has not arrived, so there is nothing to undo; the cancelled request frees its own
  // reference.
  if (shared_->bus == nullptr) return;
  if (shared_->name_watch != 0) g_bus_unwatch_name(shared_->name_watch);
  if (shared_->host_signals != 0) g_dbus_connection_signal_unsubscribe(shared_->bus, shared_->host_signals);
  g_object_unref(shared_->bus);
  shared_->bus = nullptr;
}

// Makes GTK calls throughout, so it belongs on the thread that runs the GTK main loop.
std::expected<void, std::string> AppIndicatorTrayIcons::build(TrayIconSpec spec) {
  {
    std::lock_guard hold(shared_->mutex);
    if (shared_->built != nullptr) return Failure(icon_already_built_text);
    if (shared_->host == Shared::Host::Absent) return Failure(no_status_bar_text);
  }

  // Allocated on the heap for a fixed address, since the menu items keep pointers to
  // on_menu_event. The id is copied because spec.id is needed again below.
  auto* built = new BuiltIcon{spec.id,
                              nullptr,
                              std::move(spec.on_menu_event),
                              std::move(spec.on_icon_event),
                              std::move(spec.on_unavailable),
                              std::move(spec.on_available)};
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (const TrayMenuEntry& entry : spec.menu) {
    if (entry.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated),
                          new MenuItemTarget{&built->on_menu_event, entry.id}, free_target, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // The entry with the id "open" later becomes the target of the indicator's secondary
    // activation, usually a middle click.
    if (entry.id == "open") open_item = item;
  }
  gtk_widget_show_all(menu);

  std::string icon_name = "application-x-executable";
  std::string theme_path;
  // An image that cannot be written does not fail the build: the name and the path are replaced
  // only together, so the stock icon stays in use.
  if (spec.image) {
    auto written = write_icon_image(image_folder_, *spec.image);
    if (written) {
      icon_name = *written;
      theme_path = image_folder_.string();
    }
  }
  // Created through g_object_new because app_indicator_new would make a plain AppIndicator, with
  // its fallback icon.
  auto* indicator = APP_INDICATOR(g_object_new(velmo_indicator_get_type(), "id", spec.id.c_str(), "category",
                                               "ApplicationStatus", "icon-name", icon_name.c_str(), nullptr));
  if (indicator == nullptr) {
    // Destroying the menu frees the targets that point into built, so it goes first.
    gtk_widget_destroy(menu);
    delete built;
    return Failure(icon_refused_text);
  }
  if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator, theme_path.c_str());
  app_indicator_set_icon_full(indicator, icon_name.c_str(), spec.tooltip.c_str());
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator, open_item);
  // An indicator starts out passive and stays hidden until this call.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  built->indicator = indicator;

  // Published only when complete, so answer and set_tooltip cannot meet an icon without its
  // indicator.
  std::lock_guard hold(shared_->mutex);
  shared_->built = built;
  return {};
}

// Gives false when there is no icon, when it is hidden for lack of a host, or when the id is
// another one; otherwise the result of posting to the main thread.
bool AppIndicatorTrayIcons::set_tooltip(std::string_view id, std::string_view tooltip) {
  AppIndicator* indicator = nullptr;
  {
    std::lock_guard hold(shared_->mutex);
    if (shared_->built == nullptr || shared_->built->gone || shared_->built->id != id) return false;
    indicator = shared_->built->indicator;
  }
  // The tooltip is copied because the caller's text may be gone when the task runs. The bare
  // indicator pointer stays usable because a built icon is not freed.
  return main_.post([indicator, text = std::string(tooltip)] { app_indicator_set_title(indicator, text.c_str()); });
}

}  // namespace velmo::platform
