// Re-entry into the portal: the one-time entry address the desktop API issues for the
// desktop session, so the user never signs in a second time inside the portal view.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"

namespace velmo::web_view {

inline constexpr std::string_view entry_path = "/dudadu/entree";

// The entry address from a web-session answer: an absolute URL of `origin` whose path is
// exactly "/dudadu/entree" (any query); else "Page Velmo indisponible." or "Adresse
// d’entrée incorrecte.".
std::expected<std::string, std::string> read_entry_address(const Json& answer, std::string_view origin);

// POST web-session {"next": path} for the desktop session; the entry address or a text.
asio::awaitable<std::expected<std::string, std::string>> request_portal_entry(const core::App& app, std::string path);

// Reloads the last portal page through a fresh entry address; it neither moves, shows nor
// hides the view.
asio::awaitable<core::CommandAnswer> dudadu_web_reconnect(const core::CommandContext& context);

}  // namespace velmo::web_view
