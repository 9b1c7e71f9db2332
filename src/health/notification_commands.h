// The page's notice commands: a test notice, and opening a notice (marked read, saved, and
// the main window sent to its section). The list itself is in care_snapshots.h.
#pragma once

#include <string_view>

#include "core/command_table.h"
#include "health/health_texts.h"

namespace velmo::health {

// Posts "TEST_TOAST" under "test-toast" with a 2-second cooldown; answers null always.
core::CommandAnswer dudadu_test_notification(const core::CommandContext& context);

// Argument `id`: the first visible notice of that id is marked read and saved, then its
// section is opened. "Notifications indisponibles.", "Notification introuvable.", the
// save's text, or the section opener's text.
core::CommandAnswer dudadu_notification_open(const core::CommandContext& context);

}  // namespace velmo::health
