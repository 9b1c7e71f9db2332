/*
 * Posts notices to a shared in-memory centre, holds back repeats with a cooldown per key and saves
 * the centre to its state file. send_notification turns a catalogue code into a NoticeSpec for
 * post_notice, which stores and saves the notice before it asks for a desktop notification.
 * load_notification_center replaces the memory with a filtered copy of the file, and two further
 * functions remove consent or provider notices. Changes and the saves that follow them happen
 * under the centre's lock, so files are written in the order of the changes.
 */
#include "health/notification_center.h"

#include <array>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "common/failure.h"
#include "common/files.h"
#include "common/uuid.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"
#include "health/health_texts.h"
#include "health/notices.h"
#include "health/state_file.h"
#include "platform/notifier.h"

namespace velmo::health {
namespace {

constexpr std::size_t title_max_bytes = 200;
constexpr std::size_t message_max_bytes = 2'000;

// The section says what the notice opens, the category which preference switch governs its desktop
// notification. The views point to constants, so they stay valid for the whole run.
struct CatalogueNotice {
  std::string_view code;
  std::string_view title;
  std::string_view section;
  std::string_view category;
};

// Every catalogue notice has an empty message.
constexpr std::array<CatalogueNotice, 10> catalogue = {{
    {"TEST_TOAST", test_toast_title, settings_section, "INFORMATION"},
    {"BACKGROUND", background_title, home_section, "INFORMATION"},
    {"UPDATE_READY", update_ready_title, settings_section, "UPDATE"},
    {"BACKUP_STALE", backup_to_check_title, backups_section, "HEALTH"},
    {"BACKUP_FAILED", backup_to_check_title, backups_section, "HEALTH"},
    {"BACKUP_NOT_CONFIGURED", backup_not_configured_title, backups_section, "HEALTH"},
    {"REMOTE_CONSENT", remote_consent_title, assistance_section, "ASSISTANCE"},
    {"STORAGE_WARNING", storage_warning_title, storage_section, "HEALTH"},
    {"STORAGE_CRITICAL", storage_critical_title, storage_section, "HEALTH"},
    {"PROTECTION_WARNING", protection_warning_title, protection_section, "HEALTH"},
}};

const CatalogueNotice* find_catalogue_notice(std::string_view code) {
  for (const CatalogueNotice& notice : catalogue) {
    if (notice.code == code) return &notice;
  }
  return nullptr;
}

// U+0000..U+001F and U+007F..U+009F (the latter two bytes in UTF-8: C2 80..C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // Looks at the second byte because C2 also begins printable characters: C2 85 is a control
    // character and is refused, while C2 A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_postable(const NoticeSpec& notice, std::string_view key) {
  if (key.size() > notice_key_max_bytes) return false;
  // A title is mandatory, but an empty message is fine; the catalogue notices rely on that.
  if (notice.title.empty() || notice.title.size() > title_max_bytes) return false;
  if (notice.message.size() > message_max_bytes) return false;
  if (has_control_character(notice.title) || has_control_character(notice.message)) return false;
  return is_notice_section(notice.section);
}

// The preference switch that lets a category show a desktop notification; none for an
// unknown category.
std::optional<bool> category_switch(const Preferences& preferences, std::string_view category) {
  if (category == "HEALTH") return preferences.health_notifications;
  if (category == "ASSISTANCE") return preferences.assistance_notifications;
  if (category == "UPDATE") return preferences.update_notifications;
  if (category == "INFORMATION") return preferences.information_notifications;
  // With no switch, post_notice still keeps the notice in the history and merely shows nothing on
  // the desktop.
  return std::nullopt;
}

// A clock that was set back gives age zero instead of a huge wrapped number. With then 5,000 and
// now 3,000 the result is 0, so the cooldown still holds.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  // The largest count of seconds whose product still fits; beyond it the result stays at the
  // maximum, which acts as a cooldown without end. 86,400 gives 86,400,000.
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / 1000;
  return seconds > most ? std::numeric_limits<std::uint64_t>::max() : seconds * 1000;
}

constexpr std::uint64_t memory_ms = static_cast<std::uint64_t>(cooldown_memory.count());

// The load's stricter pruning of a stored memory.
void keep_loadable_cooldowns(std::map<std::string, std::uint64_t>& cooldowns, std::uint64_t now) {
  std::erase_if(cooldowns, [now](const auto& entry) {
    const auto& [key, at_ms] = entry;
    // Times in the future are dropped here, whereas prune_cooldowns keeps them with age zero. That
    // test also comes before the subtraction, which would otherwise wrap.
    return key.size() > notice_key_max_bytes || at_ms > now || now - at_ms >= memory_ms;
  });
  // An oversized memory is emptied as a whole, with no choice of which keys to keep; the notices
  // concerned may then be posted again.
  if (cooldowns.size() > cooldown_keys_max) cooldowns.clear();
}

}  // namespace

void prune_cooldowns(std::map<std::string, std::uint64_t>& cooldowns, std::uint64_t now_ms) {
  std::erase_if(cooldowns, [now_ms](const auto& entry) { return age_ms(now_ms, entry.second) >= memory_ms; });
}

void post_notice(const core::App& app, const NoticeSpec& notice, std::string_view key, std::uint64_t cooldown_seconds,
                 std::optional<std::string> backend_id) {
  if (!is_postable(notice, key)) return;
  std::optional<std::string> owner;
  if (backend_id) {
    // A provider notice is tied to the user signed in at this moment. Without one it is dropped,
    // since nobody could be allowed to see it.
    owner = current_user_id(app);
    if (!owner) return;
  }
  const std::uint64_t now = core::now_ms(app);
  auto& state = health_state(app);
  Preferences preferences;
  {
    auto held = state.preferences.lock();
    if (!held) return;
    // Works on a copy, so the preferences lock is released before the centre's lock is taken and
    // is not held during the save.
    preferences = *held;
  }
  // Only backup reminders are snoozed; other HEALTH notices, such as STORAGE_WARNING, pass.
  // Returning before the cooldown is set leaves the key free, so the reminder can come back as
  // soon as the snooze ends.
  if (notice.category == "HEALTH" && notice.section == backups_section &&
      preferences.backup_reminder_snoozed_until_ms > now) {
    return;
  }
  {
    auto center = state.center.lock();
    if (!center) return;
    const std::string posting_key(key);
    // The cooldown ends exactly at its length. With 60 seconds and a last post at 1,000,000, a
    // post at 1,059,999 is held back (59,999 < 60,000) and one at 1,060,000 goes through.
    if (const auto last = center->cooldowns.find(posting_key);
        last != center->cooldowns.end() && age_ms(now, last->second) < seconds_to_ms(cooldown_seconds)) {
      return;
    }
    prune_cooldowns(center->cooldowns, now);
    // Expired keys were just removed, so a memory that is still full holds live cooldowns.
    // Refusing here keeps it within the limit above which a load would clear it.
    if (center->cooldowns.size() >= cooldown_keys_max) return;
    auto id = uuid_v4();
    if (!id) return;  // no random source: no notice rather than one without an id
    // Set only after the id was made, so a failed attempt does not block the next one.
    center->cooldowns[posting_key] = now;
    Notice entry;
    entry.id = std::move(*id);
    entry.title = notice.title;
    entry.message = notice.message;
    entry.backend_id = std::move(backend_id);
    entry.owner_user_id = std::move(owner);
    entry.section = notice.section;
    entry.created_at_ms = now;
    // The newest notice goes first, and the cut on the next line therefore removes the oldest.
    center->entries.insert(center->entries.begin(), std::move(entry));
    if (center->entries.size() > notices_kept) center->entries.resize(notices_kept);
    // The notice and its cooldown stay in memory; the next successful save writes them.
    if (!save_notification_center(app, *center)) return;
  }
  // The switches affect the desktop notification alone; by now the notice is already in the
  // history. The category's switch and the general one must both be on.
  const auto allowed = category_switch(preferences, notice.category);
  if (!allowed || !*allowed || !preferences.notifications_enabled) return;
  if (auto* notifier = app.find<platform::Notifier>()) {
    (void)notifier->show(notice.title, notice.message);  // its outcome is not looked at
  }
  core::record_diagnostic(app, "NOTIFICATION", "API_ACCEPTED");
  if (auto status = state.status.lock()) status->notification_error.reset();
}

void send_notification(const core::App& app, std::string_view code, std::string_view key,
                       std::uint64_t cooldown_seconds) {
  if (key.size() > notice_key_max_bytes) return;
  const CatalogueNotice* entry = find_catalogue_notice(code);
  if (entry == nullptr) return;
  // No backend id is passed, so a catalogue notice is local: it needs no signed-in user and is
  // visible to everyone.
  post_notice(app, NoticeSpec{entry->title, "", entry->section, entry->category}, key, cooldown_seconds);
}

// Takes no lock itself; a caller passing the shared centre must hold its lock for the whole call.
std::expected<void, std::string> save_notification_center(const core::App& app, const Center& center) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return std::unexpected(folder.error());
  return write_state_file(*folder / notifications_file_name, write_center(center));
}

void clear_consent_notices(const core::App& app) {
  // The result is used without a null check, so REMOTE_CONSENT must stay in the catalogue. The
  // title is compared because a stored notice does not carry its code.
  const std::string_view consent_title = find_catalogue_notice("REMOTE_CONSENT")->title;
  {
    auto center = health_state(app).center.lock();
    if (!center) return;
    const auto removed =
        std::erase_if(center->entries, [consent_title](const Notice& notice) { return notice.title == consent_title; });
    // With nothing removed there is neither a write nor a diagnostic.
    if (removed == 0) return;
    (void)save_notification_center(app, *center);  // the memory stays authoritative
  }
  core::record_diagnostic(app, "NOTIFICATION", "REMOTE_CONSENT_CLEARED");
}

std::expected<void, std::string> load_notification_center(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return std::unexpected(folder.error());
  // Stays empty unless the file yields a centre, so a missing or refused file leads to an empty
  // history and not to an error.
  Center loaded;
  auto read = read_state_file<Center>(*folder / notifications_file_name, read_stored_center);
  if (std::holds_alternative<StateFileRefused>(read)) {
    // Losing the copy is no worse than the refusal itself.
    (void)keep_damaged_entry_aside(*folder / notifications_file_name, core::now_ms(app));
  }
  if (auto* stored = std::get_if<Center>(&read)) {
    // Invalid notices go before the cut, so they do not take the place of valid ones.
    std::erase_if(stored->entries, [](const Notice& notice) { return !is_valid_notice(notice); });
    if (stored->entries.size() > notices_kept) stored->entries.resize(notices_kept);
    keep_loadable_cooldowns(stored->cooldowns, core::now_ms(app));
    loaded = std::move(*stored);
  }
  // Locked only once the file has been read and filtered. The assignment below replaces the whole
  // memory, so load before posting anything that must be kept.
  auto center = health_state(app).center.lock();
  if (!center) return Failure(notifications_unavailable_text);
  *center = std::move(loaded);
  return {};
}

void purge_owned_notifications(const core::App& app) {
  // Uses find so that an app without health state is simply left alone.
  auto* state = app.find<HealthState>();
  if (state == nullptr) return;
  auto center = state->center.lock();
  if (!center) return;
  // Removes provider notices of all owners, while local ones stay.
  std::erase_if(center->entries, [](const Notice& notice) { return notice.backend_id.has_value(); });
  // Provider cooldowns are recognised by their key prefix: "backend:42" goes, "storage" stays. A
  // provider notice posted under another key would keep its cooldown.
  std::erase_if(center->cooldowns, [](const auto& entry) { return entry.first.starts_with("backend:"); });
  (void)save_notification_center(app, *center);
}

}  // namespace velmo::health
