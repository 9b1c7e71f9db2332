// The page side of the command channel: the document-start script injected into local
// views, and the calls the native side evaluates in them to deliver events.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace velmo::platform::webview {

// Name of the engine's script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandlerName = "velmo";

// The script that defines window.__VELMO__ for a view of window `label`: presence flag,
// label, invoke(), listen() and the link-click hand-over to the URL-opening command.
std::string bridge_script(std::string_view label);

// JSON text that is also safe inside script source: only ASCII ("\u2028", "\u2029" and
// every other non-ASCII character escaped) and no "<" (so "</script>" cannot appear).
std::string script_safe_json(const Json& value);

// The script that delivers event `event` with `payload` to the view's listeners.
std::string emit_script(std::string_view event, const Json& payload);

// The reply the bridge expects for a call: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string reply_text(bool ok, const Json& value_or_error);

}  // namespace velmo::platform::webview
