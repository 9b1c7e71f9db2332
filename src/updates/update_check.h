// One update check: asks the feed, holds the offer against the channel rules, keeps it back
// while an assistance runs, downloads and verifies the archive and leaves the outcome in
// the update state. Runs on the async runtime; the feed request and the download are awaited
// on the blocking side.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "updates/update_snapshot.h"

namespace velmo::updates {

// Who asked: the user (the page's button, the status-bar item) or the background loop. The
// loop does not fetch again a version whose installation failed in this run; the user's
// check does, and lifts that hold.
enum class CheckCause { User, Automatic };

// The snapshot at the end of the check, or a French text. A check that finds the flag
// taken answers the current snapshot at once and touches nothing. No way out leaves the
// status "CHECKING" or "DOWNLOADING": an early end leaves "ERROR" with its text (or
// "READY" while an earlier update is still pending).
asio::awaitable<std::expected<UpdateSnapshot, std::string>> check_for_update(const core::App& app,
                                                                             CheckCause cause = CheckCause::User);

}  // namespace velmo::updates
