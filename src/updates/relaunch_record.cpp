/*
 * Carries the installed version and the window's hidden state across a restart in a small JSON
 * file. An installation stores the record before restarting and removes it on failure. At the next
 * start relaunch_marker loads it once into the shared update state, and both the hidden-start test
 * and the notice read that value, so whichever asks first triggers the reading and removal of the
 * file.
 */
#include "updates/relaunch_record.h"

#include <limits>

#include "common/files.h"
#include "common/json.h"
#include "core/data_folder.h"
#include "platform/self_update.h"
#include "updates/update_channel.h"
#include "updates/update_status.h"
#include "updates/updates_texts.h"

namespace velmo::updates {
namespace {

std::optional<std::filesystem::path> record_path(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return std::nullopt;
  return *folder / relaunch_file_name;
}

// The parser may hold a whole number as signed or unsigned. Both pass when not negative, while -1
// and 1.5 are refused, so the later conversion to std::uint64_t cannot wrap.
bool is_u64(const Json& value) { return value.is_number_unsigned() || (value.is_number_integer() && value >= 0); }

}  // namespace

std::string write_relaunch(const Relaunch& record) {
  Json json = Json::object();
  json["version"] = record.version;
  json["hidden"] = record.hidden;
  json["atMs"] = record.at_ms;
  if (record.restart_failed) json["restartFailed"] = true;
  return to_json_text(json);
}

std::optional<Relaunch> read_relaunch(std::string_view text) {
  const auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto version = json->find("version");
  const auto hidden = json->find("hidden");
  const auto at_ms = json->find("atMs");
  if (version == json->end() || !version->is_string()) return std::nullopt;
  if (hidden == json->end() || !hidden->is_boolean()) return std::nullopt;
  if (at_ms == json->end() || !is_u64(*at_ms)) return std::nullopt;
  const auto restart_failed = json->find("restartFailed");
  // Unlike the three required members, a wrong type here does not refuse the record; it only
  // counts as false.
  const bool failed = restart_failed != json->end() && restart_failed->is_boolean() && restart_failed->get<bool>();
  return Relaunch{version->get<std::string>(), hidden->get<bool>(), at_ms->get<std::uint64_t>(), failed};
}

bool store_relaunch_record(const core::App& app, const Relaunch& record) {
  const auto path = record_path(app);
  if (!path) return false;
  return write_file_atomic(*path, write_relaunch(record)).has_value();
}

void remove_relaunch_record(const core::App& app) {
  if (const auto path = record_path(app)) {
    // The error_code overload keeps a failed removal from throwing; an absent file is no error.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

std::optional<LoadedRelaunch> load_relaunch_marker(const core::App& app) {
  // An installation killed half-way left its folders beside the installation; whatever
  // this start finds, they go.
  if (auto* plugin = app.find<platform::SelfUpdate>()) plugin->remove_leftovers();
  const auto path = record_path(app);
  if (!path) return std::nullopt;
  const auto text = read_file_capped(*path, relaunch_max_bytes);
  // Consumed by this start whatever it holds, so a bad record cannot come back.
  std::error_code ignored;
  // The text is already in memory, so the file can go before any of the tests below returns early.
  std::filesystem::remove(*path, ignored);
  if (!text) return std::nullopt;
  const auto record = read_relaunch(*text);
  if (!record) return std::nullopt;
  // A record for another version than the one running comes from an installation that did
  // not finish: no notice names a version that is not here, and the start is not hidden.
  if (record->version != update_channel(app).running_version) return std::nullopt;
  // A zero clock gives no usable age. A record stamped later than now counts as age 0, which
  // avoids unsigned wrap-around. With at_ms 1,000,000, a start at 1,899,999 keeps the record and
  // one at 1,900,000 drops it.
  if (const std::uint64_t now = now_ms(app); now != 0 && !record->restart_failed) {
    const std::uint64_t age = now > record->at_ms ? now - record->at_ms : 0;
    if (age >= relaunch_max_age_ms) return std::nullopt;
  }
  return LoadedRelaunch{record->version, record->hidden};
}

const std::optional<LoadedRelaunch>& relaunch_marker(const core::App& app) {
  State& state = update_state(app);
  // Later calls must not load again: the file is gone by then and the answer would be empty.
  // Concurrent first callers wait for the one that loads.
  std::call_once(state.relaunch_loaded, [&] { state.relaunch = load_relaunch_marker(app); });
  return state.relaunch;
}

bool relaunch_record_says_hidden(const core::App& app) {
  const auto& marker = relaunch_marker(app);
  return marker && marker->hidden;
}

UpdateNotice update_installed_notice(std::string_view version) {
  UpdateNotice notice;
  // The version is part of the key, so notices for two different versions have different keys.
  notice.key = "updated:" + std::string(version);
  notice.title = std::string(updated_notice_title);
  notice.message =
      std::string(updated_notice_before_version) + std::string(version) + std::string(updated_notice_after_version);
  notice.section = std::string(updated_notice_section);
  notice.category = "UPDATE";
  notice.cooldown_seconds = 86'400;
  return notice;
}

void post_update_installed_notice(const core::App& app, const NoticePoster& post) {
  const auto& marker = relaunch_marker(app);
  // Calling an empty std::function would throw, so a missing poster is tested along with the
  // marker.
  if (!marker || !post) return;
  post(update_installed_notice(marker->version));
}

}  // namespace velmo::updates
