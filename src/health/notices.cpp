#include "health/notices.h"

#include "auth/auth_snapshot.h"

namespace velmo::health {
namespace {

bool is_visible(const Notice& notice, const std::optional<std::string>& user_id) {
  if (!notice.backend_id) return true;
  return user_id && notice.owner_user_id && *notice.owner_user_id == *user_id;
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::optional<std::string> current_user_id(const core::App& app) {
  const auto snapshot = auth::auth_snapshot(app);
  if (!snapshot || !snapshot->profile || !snapshot->profile->is_object()) return std::nullopt;
  const auto user = snapshot->profile->find("user");
  if (user == snapshot->profile->end() || !user->is_object()) return std::nullopt;
  const auto id = user->find("id");
  if (id == user->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::vector<Notice> visible_notices(const std::vector<Notice>& history, const std::optional<std::string>& user_id) {
  std::vector<Notice> visible;
  for (const Notice& notice : history) {
    if (is_visible(notice, user_id)) visible.push_back(notice);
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

}  // namespace velmo::health
