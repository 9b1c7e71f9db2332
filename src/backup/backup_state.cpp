/*
 * Builds the backup screen's JSON answer from local state and the server's entitlement reply. The
 * network request finishes first; the settings, running flag and folders are read after it, so
 * they are current when the answer is built. A failed request still gives a full answer, with its
 * error as the message.
 */
#include "backup/backup_state.h"

#include <algorithm>
#include <expected>
#include <string>

#include "auth/resource_proxy.h"
#include "backup/backup_settings.h"
#include "backup/backup_values.h"
#include "backup/backup_walk.h"
#include "common/text.h"

namespace velmo::backup {
namespace {

// A missing, negative, fractional or text value gives null, so an unknown amount is never shown as
// 0.
Json unsigned_member(const Json& answer, const char* name) {
  auto found = answer.find(name);
  if (found == answer.end() || !found->is_number_unsigned()) return nullptr;
  return found->get<std::uint64_t>();
}

}  // namespace

Json backup_state_with(const core::App& app, const std::expected<Json, std::string>& entitlement) {
  const Settings settings = load_backup_settings(app);
  // Asked after the load, since that load may be what finds the file damaged and moves it aside.
  const bool reset = backup_settings_reset(app);
  // A chosen folder that is another chosen one, or lies inside it, is sent once under the
  // other's label: its row names that label.
  const auto chosen = selected_folder_paths(app, settings);
  // Runs parallel to `chosen`: with Documents chosen and Downloads inside it, the Downloads entry
  // holds "Documents".
  const auto within = roots_within_earlier(chosen);
  const auto included_in = [&](std::string_view label) -> Json {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (chosen[i].second == label && within[i]) return *within[i];
    }
    return nullptr;
  };
  Json folders = Json::array();
  for (const auto& row : backup_folder_choices) {
    Json folder = Json::object();
    folder["key"] = row.key;
    folder["label"] = row.label;
    auto path = resolve_backup_folder(app, row.key);
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
    folder["path"] = path ? Json(utf8_lossy(path->native())) : Json(nullptr);
    // A chosen folder that does not resolve stays selected, with a null path.
    folder["selected"] = std::find(settings.folders.begin(), settings.folders.end(), row.key) != settings.folders.end();
    folder["includedIn"] = included_in(row.label);
    folders.push_back(std::move(folder));
  }
  Json state = Json::object();
  state["settings"] = settings_to_json(settings);
  state["running"] = backup_values(app).running.load();
  state["computer"] = backup_computer_name(app);
  state["folders"] = std::move(folders);
  state["allowed"] = nullptr;
  state["used"] = nullptr;
  state["quota"] = nullptr;
  state["message"] = nullptr;
  // The settings are the defaults that replaced a damaged file: the screen says so.
  state["settingsReset"] = reset;
  if (!entitlement) {
    state["message"] = entitlement.error();
  } else if (entitlement->is_object()) {
    auto allowed = entitlement->find("allowed");
    if (allowed != entitlement->end() && allowed->is_boolean()) state["allowed"] = *allowed;
    state["used"] = unsigned_member(*entitlement, "used");
    state["quota"] = unsigned_member(*entitlement, "quota");
  }
  return state;
}

asio::awaitable<Json> backup_state(const core::App& app) {
  auto entitlement = co_await auth::desktop_api_request(app, "backup", std::nullopt);
  co_return backup_state_with(app, entitlement);
}

}  // namespace velmo::backup
