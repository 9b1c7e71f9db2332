// The portal view "velmo-web" laid over the rectangle the main window's page keeps free for
// it: opening a portal page (through the entry address while the portal is not signed in),
// placing, hiding and showing the view, and the page's history and theme actions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"
#include "platform/web_view.h"
#include "web_view/bounds.h"

namespace velmo::web_view {

// The portal's child view of the main window.
inline constexpr std::string_view portal_view_label = "velmo-web";

// Closes the portal's child view (posted to the main thread, its outcome ignored).
void close_portal_view(const core::App& app);

// The hand-off of a desktop session that ends: the last path and the signed-in mark are
// forgotten and the portal view closed.
void forget_web_session(const core::App& app);

inline constexpr std::string_view main_window_label = "main";
inline constexpr double bounds_limit = 100'000;

// Each number finite, not negative (-0 counts as 0) and below 100,000.
bool bounds_valid(const Bounds& bounds);

// The script an action runs in the portal page; none for a text outside the table.
std::optional<std::string_view> action_script(std::string_view action);

// Main thread: moves and sizes the view to `bounds`, below a title bar drawn over the
// content; "Affichage de la page indisponible." when the view refuses.
std::expected<void, std::string> place_web_view(platform::WebViewHost& host, std::string_view label,
                                                const Bounds& bounds);

// The settings of a new portal view on `url`, with the navigation policy of `origin`.
platform::ChildViewSettings portal_view_settings(const core::App& app, std::string url, const std::string& origin,
                                                 const Bounds& bounds, double inset);

asio::awaitable<core::CommandAnswer> dudadu_web_open(const core::CommandContext& context);
core::CommandAnswer dudadu_web_bounds(const core::CommandContext& context);
core::CommandAnswer dudadu_web_hide(const core::CommandContext& context);
core::CommandAnswer dudadu_web_show(const core::CommandContext& context);
core::CommandAnswer dudadu_web_action(const core::CommandContext& context);

}  // namespace velmo::web_view
