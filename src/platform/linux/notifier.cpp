#include "platform/linux/notifier.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace velmo::platform {
namespace {

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

std::string valid_utf8(std::string_view text) {
  GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid ? std::string(valid.get()) : std::string();
}

}  // namespace

std::string notification_title_text(std::string_view title) { return valid_utf8(title); }

std::string notification_body_markup(std::string_view body) {
  const std::string valid = valid_utf8(body);
  GText escaped(g_markup_escape_text(valid.c_str(), static_cast<gssize>(valid.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

std::expected<void, std::string> LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  static std::mutex init_mutex;
  {
    std::lock_guard hold(init_mutex);
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return std::unexpected(std::string("Notifications du bureau indisponibles."));
    }
  }
  const std::string summary = notification_title_text(title);
  const std::string markup = notification_body_markup(body);
  NotifyNotification* notice = notify_notification_new(summary.c_str(), markup.c_str(), nullptr);
  if (notice == nullptr) return std::unexpected(std::string("Notification non créée."));
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notice, &error);
  g_object_unref(notice);
  if (!shown) {
    std::string detail = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("Notification non affichée : " + detail);
  }
  return {};
}

}  // namespace velmo::platform
