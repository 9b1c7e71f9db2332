// The page side of the command channel: the document-start script injected into local
// views, and the calls the native side evaluates in them to deliver events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmo::platform::webview {

// Name of the engine's script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandlerName = "velmo";

// The longest command call a page may send, in bytes of its JSON text. The largest call
// the program takes (a resource body of the desktop API, a list of backup folders or of
// guidance items) stays far below it; a longer one is refused before it is parsed, since
// parsing runs on the main thread.
inline constexpr std::size_t kCallMessageLimit = 4 * 1024 * 1024;

// "Command call too large: <size> bytes, at most 4194304" (or "characters", when the
// length is read before the text is converted).
std::string oversized_call_refusal(std::size_t size, std::string_view unit = "bytes");
// "Command call refused: calls come from the top frame of a window only".
std::string frame_call_refusal();
// "Command call refused: a raw NUL character at byte <position>".
std::string nul_call_refusal(std::size_t position);

// A fresh random token for the bridge of one view (32 hexadecimal digits).
std::string new_bridge_token();

// How every call of the bridge holding `token` begins: {"token":"<token>", then the
// call's "name" and "args". The native side compares this prefix before it parses
// anything of the message, so what a frame without the token posts costs no more than
// reading its length and converting a text below the size limit.
//
// The token tells the top frame's bridge from scripts of frames inside the page, which get
// no bridge and cannot read its closure. It does not guard against scripts of the top
// frame itself: they may call invoke() like the page does. A local page runs only the
// program's own bundle, under a policy that allows no other script.
std::string call_prefix(std::string_view token);

// The script that defines window.__VELMO__ for the top frame of a view of window `label`:
// presence flag, label, invoke(), listen() and the link-click hand-over to the URL-opening
// command. Every call it sends begins with call_prefix(token), which the native side
// checks, so that only the top frame's bridge can call.
std::string bridge_script(std::string_view label, std::string_view token);

// JSON text that is also safe inside script source: only ASCII ("\u2028", "\u2029" and
// every other non-ASCII character escaped) and no "<" (so "</script>" cannot appear).
std::string script_safe_json(const Json& value);

// The script that delivers event `event` with `payload` to the view's listeners.
std::string emit_script(std::string_view event, const Json& payload);

// The reply the bridge expects for a call: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string reply_text(bool ok, const Json& value_or_error);

}  // namespace velmo::platform::webview
