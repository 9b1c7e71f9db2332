/*
 * Connects the update module to the rest of the program: register_module hands over the command
 * table, the relaunch reader and a set-up step that starts the automatic loop with its notice
 * poster and idle reader. The page's check and the menu's both go through check_for_update and
 * differ in what becomes of the answer.
 */
#include "updates/updates_commands.h"

#include <array>

#include "core/handoffs.h"
#include "core/runtime.h"
#include "platform/input_idle.h"
#include "updates/relaunch_record.h"
#include "updates/update_check.h"
#include "updates/update_install.h"
#include "updates/update_snapshot.h"
#include "updates/update_task.h"

namespace velmo::updates {
namespace {

constexpr std::array<core::CommandSpec, 3> table = {{
    {"dudadu_update_snapshot", dudadu_update_snapshot},
    {"dudadu_update_check", dudadu_update_check},
    {"dudadu_update_install", dudadu_update_install},
}};

asio::awaitable<void> check_ignoring_answer(const core::App& app) {
  [[maybe_unused]] auto answer = co_await check_for_update(app);
}

// The automatic updates' notices go to computer care's notification centre.
void start_automatic_updates(const core::App& app) {
  UpdateTaskInputs inputs;
  inputs.post_notice = [&app](const UpdateNotice& notice) {
    core::handoffs(app).post_notice(app,
                                    core::NoticeText{notice.title, notice.message, notice.section, notice.category},
                                    notice.key, notice.cooldown_seconds);
  };
  // Without an idle source idle_seconds stays empty; user_is_away then has no reading, so only a
  // missing, hidden or minimised window counts as away.
  if (auto* idle = app.find<platform::InputIdle>()) {
    inputs.idle_seconds = [idle] { return idle->seconds_since_input(); };
  }
  start_update_task(app, std::move(inputs));
}

}  // namespace

asio::awaitable<core::CommandAnswer> dudadu_update_install(const core::CommandContext& context) {
  const core::App& app = context.app;
  co_return co_await run_user_installation(app);
}

asio::awaitable<core::CommandAnswer> dudadu_update_check(const core::CommandContext& context) {
  const core::App& app = context.app;
  // This is the snapshot the check itself returns, not a second reading of the record, which could
  // have changed since.
  auto snapshot = co_await check_for_update(app);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return write_update_snapshot(*snapshot);
}

std::span<const core::CommandSpec> commands() { return table; }

void start_update_check(const core::App& app) {
  // The result is dropped: when the runtime does not take the task, the caller is not told.
  [[maybe_unused]] const bool started = core::runtime_for(app).spawn(check_ignoring_answer(app));
}

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.relaunch_record_says_hidden = relaunch_record_says_hidden;
  registry.setup_steps.start_update_task = start_automatic_updates;
}

}  // namespace velmo::updates
