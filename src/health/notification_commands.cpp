/*
 * Queues a test notice, and marks a stored notice read before sending the window to its section.
 * Opening changes the centre in memory under its lock, saves it there, and navigates once the lock
 * is released.
 */
#include "health/notification_commands.h"

#include <optional>
#include <string>

#include "common/failure.h"
#include "core/arguments.h"
#include "health/care_snapshots.h"
#include "health/health_state.h"
#include "health/notices.h"
#include "health/notification_center.h"
#include "health/status_bar_handlers.h"

namespace velmo::health {

core::CommandAnswer dudadu_test_notification(const core::CommandContext& context) {
  send_notification(context.app, "TEST_TOAST", "test-toast", 2);
  return Json(nullptr);
}

core::CommandAnswer dudadu_notification_open(const core::CommandContext& context) {
  const core::Arguments args(context.name, context.args);
  const auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  const auto user_id = current_user_id(context.app);
  std::string section;
  {
    // The found pointer is valid only while this lock is held, so the section is copied out for
    // use after the block.
    auto center = health_state(context.app).center.lock();
    if (!center) return Failure(notifications_unavailable_text);
    Notice* found = nullptr;
    for (Notice& notice : center->entries) {
      if (notice.id == *id && is_visible_notice(notice, user_id)) {
        found = &notice;
        break;
      }
    }
    if (found == nullptr) return Failure(notice_not_found_text);
    found->read = true;
    section = found->section;
    // A failed save returns before the section opens, though the notice stays read in memory.
    if (auto saved = save_notification_center(context.app, *center); !saved) return std::unexpected(saved.error());
  }
  if (auto opened = open_section(context.app, section); !opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

}  // namespace velmo::health
