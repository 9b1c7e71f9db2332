// What the portal view may load, where its other links go, and what it tells the page of
// the main window: the three handlers given to the view when it is made. They run on the
// main thread, from the engine's callbacks, and never fail towards the engine.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/web_view.h"

namespace velmo::web_view {

inline constexpr std::string_view web_location_event = "dudadu:web-location";
inline constexpr std::string_view navigate_event = "dudadu:navigate";
inline constexpr std::string_view web_signed_out_event = "dudadu:web-signed-out";

// Before a navigation of the view's main frame: deep links become "dudadu:navigate",
// portal addresses load, a sign-in page of the portal clears web_signed_in and raises
// "dudadu:web-signed-out", other https, mailto and tel addresses go to the system. True
// lets the navigation go on.
bool on_web_navigation(const core::App& app, std::string_view origin, const std::string& url);
// Before a navigation of a sub-frame: only portal addresses load; nothing is raised or
// handed to the system, so an embedded frame never opens the browser or ends the portal.
bool on_web_sub_frame_navigation(std::string_view origin, const std::string& url);
// A page asked for a new window, which is never opened: a portal address is loaded in the
// view itself, an https, mailto or tel address goes to the system.
void on_web_new_window(const core::App& app, std::string_view origin, const std::string& url);
// A finished load of a portal page marks the portal signed in; every finished load tells
// the page of the main window its location.
void on_web_page_load(const core::App& app, const std::string& url, platform::PageLoadKind kind);

}  // namespace velmo::web_view
