#include "health/notification_center.h"

#include <string>

#include "common/clock.h"
#include "common/uuid.h"
#include "health/health_state.h"
#include "platform/notifier.h"

namespace velmo::health {
namespace {

constexpr std::size_t notices_kept = 50;
constexpr std::size_t max_key_bytes = 160;
constexpr std::size_t max_cooldown_keys = 255;

struct CatalogueNotice {
  std::string_view code;
  std::string_view title;
  std::string_view message;
  std::string_view section;
  std::string_view category;
};

constexpr CatalogueNotice catalogue[] = {
    {"BACKGROUND", "Mon Velmo continue de fonctionner en arrière-plan.", "", "Accueil", "INFORMATION"},
};

const CatalogueNotice* find_notice(std::string_view code) {
  for (const CatalogueNotice& notice : catalogue) {
    if (notice.code == code) return &notice;
  }
  return nullptr;
}

std::uint64_t now_ms(const core::App& app) {
  const Clock* clock = app.find<Clock>();
  return clock != nullptr ? clock->now_ms() : SystemClock::instance().now_ms();
}

// Puts the notice in the list unless its key is still cooling down; false when dropped.
bool accept_notice(const core::App& app, const CatalogueNotice& notice, std::string_view key,
                   std::uint64_t cooldown_seconds) {
  auto center = health_state(app).center.lock();
  if (!center) return false;
  const std::uint64_t now = now_ms(app);
  const std::uint64_t cooldown_ms = cooldown_seconds * 1000;
  if (const auto last = center->cooldowns.find(std::string(key));
      last != center->cooldowns.end() && now >= last->second && now - last->second < cooldown_ms) {
    return false;
  }
  if (center->cooldowns.size() > max_cooldown_keys) return false;
  center->cooldowns[std::string(key)] = now;
  Notice entry;
  entry.id = uuid_v4().value_or("");
  entry.title = notice.title;
  entry.message = notice.message;
  entry.section = notice.section;
  entry.created_at_ms = now;
  center->entries.insert(center->entries.begin(), std::move(entry));
  if (center->entries.size() > notices_kept) center->entries.resize(notices_kept);
  return true;
}

bool desktop_notice_allowed(const core::App& app, std::string_view category) {
  auto preferences = health_state(app).preferences.lock();
  if (!preferences || !preferences->notifications_enabled) return false;
  if (category == "INFORMATION") return preferences->information_notifications;
  if (category == "UPDATE") return preferences->update_notifications;
  return true;
}

}  // namespace

void send_notification(const core::App& app, std::string_view code, std::string_view key,
                       std::uint64_t cooldown_seconds) {
  const CatalogueNotice* notice = find_notice(code);
  if (notice == nullptr || key.size() > max_key_bytes) return;
  if (!accept_notice(app, *notice, key, cooldown_seconds)) return;
  if (!desktop_notice_allowed(app, notice->category)) return;
  if (auto* notifier = app.find<platform::Notifier>()) {
    (void)notifier->show(notice->title, notice->message);  // its outcome is not looked at
  }
}

}  // namespace velmo::health
