#include "health/preference_commands.h"

#include <optional>
#include <string>

#include "auth/refresh.h"
#include "common/failure.h"
#include "core/app_clock.h"
#include "core/arguments.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "health/care_snapshots.h"
#include "health/health_state.h"
#include "health/preferences.h"

namespace velmo::health {
namespace {

// Turning sharing on, or changing the interval or the snooze, reaches the provider.
bool needs_account(const Preferences& stored, const Preferences& wanted) {
  return (!stored.health_sharing_enabled && wanted.health_sharing_enabled) ||
         stored.collection_interval_seconds != wanted.collection_interval_seconds ||
         stored.backup_reminder_snoozed_until_ms != wanted.backup_reminder_snoozed_until_ms;
}

// Login start, the file, the record and the generation under the preferences lock, then the
// journal. Blocking (the launch-at-login entry and the file).
//
// The lock is held across the login-start calls and the file write (up to three writes:
// the entry, the file, the entry switched back): two saves at once are serialised there,
// so the last one to take the lock wins the file, the stored record and login start alike.
// The generation moves before the lock is released; the journal line is written after it,
// so no other lock waits on the journal's file.
core::CommandAnswer store_preferences(const core::App& app, const Preferences& wanted) {
  auto& state = health_state(app);
  {
    auto preferences = state.preferences.lock();
    if (!preferences) return Failure(preferences_unavailable_text);
    const auto folder = core::app_data_folder(app);
    if (!folder) return Failure(folder.error());
    auto* facility = app.find<platform::Autostart>();
    if (facility == nullptr) return Failure(autostart_unavailable_text);
    if (auto saved = save_preferences(*folder / preferences_file_name, wanted, *facility, core::now_ms(app)); !saved) {
      return Failure(saved.error());
    }
    *preferences = wanted;
    state.preferences_generation.fetch_add(1);
  }
  core::record_diagnostic(app, "AUTOSTART", wanted.autostart ? "ENABLED" : "DISABLED");
  return preferences_to_json(wanted);
}

}  // namespace

asio::awaitable<core::CommandAnswer> dudadu_set_preferences(const core::CommandContext& context) {
  const core::App& app = context.app;
  const core::Arguments args(context.name, context.args);
  const auto wanted = args.record<Preferences>("preferences", read_preferences);
  if (!wanted) co_return Failure(wanted.error());
  if (auto valid = validate_preferences(*wanted, core::now_ms(app)); !valid) co_return Failure(valid.error());
  std::optional<Preferences> stored;
  if (auto preferences = health_state(app).preferences.lock()) stored = *preferences;
  if (!stored) co_return Failure(preferences_unavailable_text);
  if (needs_account(*stored, *wanted)) {
    const auto account = co_await auth::refresh_auth(app);
    if (!account) co_return Failure(account.error());
    if (!account->connected) co_return Failure(preferences_need_account_text);
  }
  const Preferences record = *wanted;
  auto job = [&app, record] { return store_preferences(app, record); };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

}  // namespace velmo::health
