// The account's windows, closed from any thread: the request is posted to the main thread
// and its outcome ignored (a window that does not exist is not an error).
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"

namespace velmo::auth {

inline constexpr std::string_view portal_view_label = "velmo-web";

// The engine arguments every window made at run time carries (the engine ignores them).
inline constexpr std::string_view run_time_browser_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion,"
    "IntensiveWakeUpThrottling --disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// "velmo-login-" and the generation.
std::string login_window_label(std::uint64_t generation);

// Destroys the sign-in window of `generation` without a close request, so that no
// "Connexion annulée." overwrites the text of the failure that closed it.
void close_login_window(const core::App& app, std::uint64_t generation);

// Closes the portal's child view of the main window.
void close_portal_view(const core::App& app);

}  // namespace velmo::auth
