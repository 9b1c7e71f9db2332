/*
 * Decides which notices a user may see and converts notices and the stored centre to and from
 * JSON. Reading goes from read_stored_center through read_notification_center to read_notice, and
 * the first error ends the whole read with no partial result. An unknown member is an error inside
 * a notice but is skipped at the top level of the centre. Whether a notice is worth keeping is a
 * separate question, answered by is_valid_notice, which the readers do not call.
 */
#include "health/notices.h"

#include <array>

#include "auth/auth_snapshot.h"
#include "common/failure.h"
#include "core/arguments.h"
#include "health/health_texts.h"

namespace velmo::health {
namespace {

// The size must match the list: a larger one would leave an empty view at the end, and a notice
// with an empty section would then pass as known.
constexpr std::array<std::string_view, 7> notice_sections = {home_section,         storage_section, protection_section,
                                                             assistance_section,   backups_section, settings_section,
                                                             notifications_section};

// Must name each member that write_notice_entries writes. If one were missing here, read_notice
// would refuse the very files this program saves.
constexpr std::array<std::string_view, 9> notice_members = {
    "id", "title", "message", "backendId", "ownerUserId", "readSynced", "section", "createdAtMs", "read"};

bool is_notice_member(std::string_view name) {
  for (const auto known : notice_members) {
    if (known == name) return true;
  }
  return false;
}

// Keeps three outcomes apart: an error for a wrong type, an empty optional for no value, and the
// text itself.
std::expected<std::optional<std::string>, std::string> read_text_or_null(const Json* value) {
  return core::read_optional_member<std::string>(value, core::read_text);
}

std::expected<Notice, std::string> read_notice(const Json& value) {
  if (!value.is_object()) return Failure(core::invalid_type(value, "struct Notice"));
  // Unknown names are looked for before any value is read, so that error is reported ahead of a
  // missing or badly typed member.
  for (const auto& [name, member] : value.items()) {
    (void)member;
    if (!is_notice_member(name)) return Failure("unknown field `" + name + "`");
  }
  Notice notice;
  auto id = core::read_required_member<std::string>(value, "id", core::read_text);
  if (!id) return Failure(id.error());
  notice.id = std::move(*id);
  auto title = core::read_required_member<std::string>(value, "title", core::read_text);
  if (!title) return Failure(title.error());
  notice.title = std::move(*title);
  // Absence alone leaves the default empty text; a member that is present has to pass read_text or
  // the notice is refused.
  if (const Json* message = core::find_member(value, "message")) {
    auto text = core::read_text(*message);
    if (!text) return Failure(text.error());
    notice.message = std::move(*text);
  }
  auto backend_id = read_text_or_null(core::find_member(value, "backendId"));
  if (!backend_id) return Failure(backend_id.error());
  notice.backend_id = std::move(*backend_id);
  auto owner = read_text_or_null(core::find_member(value, "ownerUserId"));
  if (!owner) return Failure(owner.error());
  notice.owner_user_id = std::move(*owner);
  if (const Json* synced = core::find_member(value, "readSynced")) {
    auto flag = core::read_boolean(*synced);
    if (!flag) return Failure(flag.error());
    notice.read_synced = *flag;
  }
  auto section = core::read_required_member<std::string>(value, "section", core::read_text);
  if (!section) return Failure(section.error());
  notice.section = std::move(*section);
  auto created = core::read_required_member<std::uint64_t>(value, "createdAtMs", core::read_u64);
  if (!created) return Failure(created.error());
  notice.created_at_ms = *created;
  auto read = core::read_required_member<bool>(value, "read", core::read_boolean);
  if (!read) return Failure(read.error());
  notice.read = *read;
  return notice;
}

}  // namespace

std::optional<std::string> current_user_id(const core::App& app) {
  const auto snapshot = auth::auth_snapshot(app);
  // Each test guards the access after it, so a profile of an unexpected shape gives no user
  // instead of an exception.
  if (!snapshot || !snapshot->profile || !snapshot->profile->is_object()) return std::nullopt;
  const auto user = snapshot->profile->find("user");
  if (user == snapshot->profile->end() || !user->is_object()) return std::nullopt;
  const auto id = user->find("id");
  if (id == user->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_visible_notice(const Notice& notice, const std::optional<std::string>& user_id) {
  if (!notice.backend_id) return true;
  // Both ids must be present before they are compared. Otherwise a provider notice without an
  // owner would match a session without a user, as two empty optionals are equal.
  return user_id && notice.owner_user_id && *notice.owner_user_id == *user_id;
}

std::vector<Notice> visible_notices(const std::vector<Notice>& history, const std::optional<std::string>& user_id) {
  std::vector<Notice> visible;
  for (const Notice& notice : history) {
    if (is_visible_notice(notice, user_id)) visible.push_back(notice);
  }
  return visible;
}

Json write_notice_entries(const std::vector<Notice>& notices) {
  Json list = Json::array();
  for (const Notice& notice : notices) {
    Json entry = Json::object();
    entry["id"] = notice.id;
    entry["title"] = notice.title;
    entry["message"] = notice.message;
    // A missing id is written as null and not left out, so each entry has the same nine members;
    // read_notice turns null back into an empty optional.
    entry["backendId"] = or_null(notice.backend_id);
    entry["ownerUserId"] = or_null(notice.owner_user_id);
    entry["readSynced"] = notice.read_synced;
    entry["section"] = notice.section;
    entry["createdAtMs"] = notice.created_at_ms;
    entry["read"] = notice.read;
    list.push_back(std::move(entry));
  }
  return list;
}

bool is_notice_section(std::string_view section) {
  for (const std::string_view known : notice_sections) {
    if (known == section) return true;
  }
  return false;
}

// The length is in bytes and equals title_max_bytes, the limit post_notice applies. If this one
// were lower, a notice could be posted and then vanish at the next load.
bool is_valid_notice(const Notice& notice) { return is_notice_section(notice.section) && notice.title.size() <= 200; }

std::expected<std::vector<Notice>, std::string> read_notification_center(const Json& entries) {
  return core::read_list<Notice>(entries, read_notice);
}

Json write_center(const Center& center) {
  Json cooldowns = Json::object();
  for (const auto& [key, at_ms] : center.cooldowns) cooldowns[key] = at_ms;  // std::map: byte order
  Json json = Json::object();
  json["entries"] = write_notice_entries(center.entries);
  json["cooldowns"] = std::move(cooldowns);
  return json;
}

std::expected<Center, std::string> read_stored_center(const Json& value) {
  if (!value.is_object()) return Failure(core::invalid_type(value, "struct Center"));
  // Both members are required, even when empty: {"entries":[],"cooldowns":{}} is an empty centre,
  // whereas {} is an error.
  const Json* entries = core::find_member(value, "entries");
  if (entries == nullptr) return Failure(core::missing_field("entries"));
  const Json* cooldowns = core::find_member(value, "cooldowns");
  if (cooldowns == nullptr) return Failure(core::missing_field("cooldowns"));
  if (!cooldowns->is_object()) return Failure(core::invalid_type(*cooldowns, "a map"));
  Center center;
  auto notices = read_notification_center(*entries);
  if (!notices) return Failure(notices.error());
  center.entries = std::move(*notices);
  for (const auto& [key, at] : cooldowns->items()) {
    // A single time that is not an unsigned integer refuses the whole centre, notices included.
    auto at_ms = core::read_u64(at);
    if (!at_ms) return Failure(at_ms.error());
    center.cooldowns[key] = *at_ms;
  }
  return center;
}

}  // namespace velmo::health
