#include "platform/linux/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <exception>
#include <memory>
#include <source_location>

#include "core/crash_log.h"
#include "platform/linux/single_instance.h"

namespace velmo::platform {
namespace {

constexpr int bus_timeout_ms = 2000;
const char* const watcher_name = "org.kde.StatusNotifierWatcher";
const char* const watcher_path = "/StatusNotifierWatcher";

struct MenuItemTarget {
  std::function<void(const std::string&)>* handler;
  std::string id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
  const auto* target = static_cast<MenuItemTarget*>(data);
  // An exception must not unwind through GTK's C frames: it is reported as a panic.
  try {
    if (target->handler != nullptr && *target->handler) (*target->handler)(target->id);
  } catch (const std::exception& error) {
    core::report_panic(std::source_location::current(), error.what());
  } catch (...) {
    core::report_panic(std::source_location::current(), "exception of unknown type");
  }
}

void free_target(gpointer data, GClosure*) { delete static_cast<MenuItemTarget*>(data); }

std::expected<std::string, std::string> write_icon_image(const std::filesystem::path& folder, const TrayImage& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(std::string("Image d’icône incorrecte."));
  }
  if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return std::unexpected(std::string("Image d’icône incorrecte."));
  const std::string name = "velmo-dudadu-tray";
  const std::string path = (folder / (name + ".png")).string();
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::string("Image d’icône non écrite."));
  }
  return name;
}

struct TooltipChange {
  AppIndicator* indicator;
  std::string text;
};

gboolean apply_tooltip(gpointer data) {
  std::unique_ptr<TooltipChange> change(static_cast<TooltipChange*>(data));
  app_indicator_set_title(change->indicator, change->text.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

struct AppIndicatorTrayIcons::Built {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

bool status_bar_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_timeout_ms, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

AppIndicatorTrayIcons::AppIndicatorTrayIcons(std::filesystem::path image_folder)
    : image_folder_(std::move(image_folder)) {}

std::expected<void, std::string> AppIndicatorTrayIcons::build(TrayIconSpec spec) {
  {
    std::lock_guard hold(mutex_);
    if (built_ != nullptr) return std::unexpected(std::string("Icône déjà créée."));
  }
  if (!status_bar_host_present()) return std::unexpected(std::string("Aucune zone d’icônes dans la barre d’état."));

  auto* built = new Built{spec.id, nullptr, std::move(spec.on_menu_event), std::move(spec.on_icon_event)};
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
    if (entry.id == "open") open_item = item;
  }
  gtk_widget_show_all(menu);

  std::string icon_name = "application-x-executable";
  std::string theme_path;
  if (spec.image) {
    auto written = write_icon_image(image_folder_, *spec.image);
    if (written) {
      icon_name = *written;
      theme_path = image_folder_.string();
    }
  }
  AppIndicator* indicator =
      app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    delete built;
    return std::unexpected(std::string("Icône refusée par le système."));
  }
  if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator, theme_path.c_str());
  app_indicator_set_icon_full(indicator, icon_name.c_str(), spec.tooltip.c_str());
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator, open_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  built->indicator = indicator;

  std::lock_guard hold(mutex_);
  built_ = built;
  return {};
}

bool AppIndicatorTrayIcons::set_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard hold(mutex_);
  if (built_ == nullptr || built_->id != id) return false;
  // Always through the loop: g_main_context_invoke would run the change right here on a
  // thread that manages to acquire the context, calling GTK off the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, apply_tooltip, new TooltipChange{built_->indicator, std::string(tooltip)},
                        nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  g_main_context_wakeup(nullptr);
  return true;
}

}  // namespace velmo::platform
