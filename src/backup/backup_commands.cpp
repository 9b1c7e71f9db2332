/*
 * Connects the backup to the command table and to start-up. The state, configure and run commands
 * all end in a call to backup_state, so on success the caller gets the same form of answer from
 * each of them. Registration only hands over the table and function pointers; nothing is started
 * here.
 */
#include "backup/backup_commands.h"

#include <array>
#include <string>
#include <vector>

#include "backup/backup_values.h"
#include "backup/backup_run.h"
#include "backup/backup_scheduler.h"
#include "backup/backup_settings.h"
#include "backup/backup_state.h"
#include "core/arguments.h"

namespace velmo::backup {
namespace {

// Only the six keys, in the given order, consecutive repeats collapsed.
std::vector<std::string> kept_folder_keys(const std::vector<std::string>& given) {
  // The comparison is with the last key kept, not the last one given: with a and b known and x
  // unknown, the list a, x, a, b, a becomes a, b, a. A key may thus come back later in the list.
  std::vector<std::string> kept;
  for (const auto& key : given) {
    const bool known = std::any_of(backup_folder_choices.begin(), backup_folder_choices.end(),
                                   [&key](const FolderChoice& row) { return row.key == key; });
    if (!known || (!kept.empty() && kept.back() == key)) continue;
    kept.push_back(key);
  }
  return kept;
}

asio::awaitable<core::CommandAnswer> dudadu_backup_state(const core::CommandContext& context) {
  co_return co_await backup_state(context.app);
}

asio::awaitable<core::CommandAnswer> dudadu_backup_configure(const core::CommandContext& context) {
  // Both arguments are read before the settings are touched, so a bad one changes nothing.
  const core::Arguments args(context.name, context.args);
  auto enabled = args.boolean("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto folders = args.text_list("folders");
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  (void)update_backup_settings(context.app, [&](Settings& settings) {
    settings.enabled = *enabled;
    settings.folders = kept_folder_keys(*folders);
  });
  co_return co_await backup_state(context.app);
}

asio::awaitable<core::CommandAnswer> dudadu_backup_run(const core::CommandContext& context) {
  auto outcome = co_await run_backup(context.app);
  // A failed run answers with its own error, and the state is not asked for then.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return co_await backup_state(context.app);
}

// Asks a running backup to stop before its next file.
core::CommandAnswer dudadu_backup_cancel(const core::CommandContext& context) {
  request_backup_cancel(context.app);
  return Json(nullptr);
}

constexpr std::array<core::CommandSpec, 4> table = {{
    {"dudadu_backup_state", dudadu_backup_state},
    {"dudadu_backup_configure", dudadu_backup_configure},
    {"dudadu_backup_run", dudadu_backup_run},
    {"dudadu_backup_cancel", dudadu_backup_cancel},
}};

// What the health snapshot shows of the backup: its cached settings and whether it runs.
core::BackupFacts cached_backup_facts(const core::App& app) {
  core::BackupFacts facts;
  facts.running = backup_values(app).running.load();
  // With no cached settings only `running` is filled in, and facts.settings keeps its default.
  if (auto settings = cached_backup_settings(app)) {
    facts.settings = core::CachedBackupSettings{
        .enabled = settings->enabled,
        .last_attempt_ms = settings->last_attempt_ms,
        .last_success_ms = settings->last_success_ms,
        .last_failure_ms = settings->last_failure_ms,
        .last_bytes = settings->last_bytes,
        .last_error = settings->last_error,
    };
  }
  return facts;
}

}  // namespace

// The view stays valid for the whole program: the table is a constant with static storage.
std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.backup_facts = cached_backup_facts;
  registry.setup_steps.start_backup_scheduler = start_backup_scheduler;
}

}  // namespace velmo::backup
