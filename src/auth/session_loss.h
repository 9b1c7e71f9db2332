// What goes with the desktop session when it ends or can no longer be trusted: the
// agent's view of the remote session (with capture, control and guidance) and the
// provider's notices of the account.
#pragma once

#include "core/app.h"

namespace velmo::auth {

// Capture, control and guidance torn down; the remote session forgotten, the server and
// the transport marked off (the last heartbeat and error stay). A poisoned lock skips its
// step. Never called with the AuthState lock held.
void reset_remote_states(const core::App& app);

// Removes the notices that came from the provider's feed and their "backend:" cooldowns,
// then saves the centre (its outcome ignored). A poisoned lock does nothing.
void purge_owned_notifications(const core::App& app);

}  // namespace velmo::auth
