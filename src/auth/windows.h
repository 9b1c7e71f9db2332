// The account's windows, closed from any thread: the request is posted to the main thread
// and its outcome ignored (a window that does not exist is not an error).
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"

namespace velmo::auth {

// "velmo-login-" and the generation.
std::string login_window_label(std::uint64_t generation);

// Destroys the sign-in window of `generation` without a close request, so that no
// "Connexion annulée." overwrites the text of the failure that closed it.
void close_login_window(const core::App& app, std::uint64_t generation);

}  // namespace velmo::auth
