#include "updates/updates_commands.h"

#include <array>

#include "core/runtime.h"
#include "updates/update_check.h"
#include "updates/update_install.h"
#include "updates/update_snapshot.h"

namespace velmo::updates {
namespace {

constexpr std::array<UpdatesCommand, 3> commands = {{
    {"dudadu_update_snapshot", core::CommandKind::Sync, SyncCommandBody{dudadu_update_snapshot}},
    {"dudadu_update_check", core::CommandKind::Async, AsyncCommandBody{dudadu_update_check}},
    {"dudadu_update_install", core::CommandKind::Sync, SyncCommandBody{dudadu_update_install}},
}};

asio::awaitable<void> check_ignoring_answer(const core::App& app) {
  [[maybe_unused]] auto answer = co_await check_for_update(app);
}

}  // namespace

core::CommandAnswer dudadu_update_install(const core::CommandContext& context) {
  return start_user_installation(context.app);
}

asio::awaitable<core::CommandAnswer> dudadu_update_check(const core::CommandContext& context) {
  const core::App& app = context.app;
  auto snapshot = co_await check_for_update(app);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return write_update_snapshot(*snapshot);
}

std::span<const UpdatesCommand> updates_commands() { return commands; }

void start_update_check(const core::App& app) {
  [[maybe_unused]] const bool started = core::runtime_for(app).spawn(check_ignoring_answer(app));
}

}  // namespace velmo::updates
