/*
 * Builds the texts that pass between a page and the native side: the script a local view runs at
 * document start, the script that delivers an event, the reply to a call and the refusals of calls
 * that fail the first checks. The page script is a template whose @NAME@ marks are filled in for
 * one view, with that view's label and token. A call leaves invoke() as a string that opens with
 * the token prefix, and the text of reply_text settles its promise. Events go the other way,
 * through emit_script to the callbacks that listen() registered. The functions keep no state
 * between calls.
 */
#include "platform/linux/webview/bridge_script.h"

#include <random>

#include "platform/web_view.h"

namespace velmo::platform::webview {
namespace {

// Runs before any script of the page. It keeps its own references to what it uses, so a
// page that later replaces JSON or the message handler cannot bend the channel; the
// window label is written in by the native side, and the native side takes the label of a
// call from the view it came from, never from this script.
constexpr std::string_view kBridge = R"JS((() => {
  "use strict";
  if (window.__VELMO__ !== undefined) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const label = @LABEL@;
  const listeners = new Map();

  // The message text is put together here, never by serialising an object that holds the
  // token: JSON.stringify would hand such an object to a toJSON, a getter or a replacer the
  // page installed on its prototypes. Only the page's own name and arguments go through it.
  const invoke = (name, args) => {
    let message;
    try {
      const argsText = stringify(args === undefined || args === null ? {} : args);
      message = @TOKEN_PREFIX@ + '"name":' + stringify(String(name)) +
          (argsText === undefined ? "" : ',"args":' + argsText) + "}";
    } catch (error) {
      return Promise.reject(String(error));
    }
    // The native side refuses it too; refused here, it is not even sent.
    if (message.length > @LIMIT@) return Promise.reject("Command call too large: " + message.length + " characters, at most @LIMIT@");
    return post(message).then(
      (reply) => {
        let answer;
        try {
          answer = parse(reply);
        } catch (error) {
          throw "Command " + String(name) + " answered nothing";
        }
        if (answer.ok === true) return answer.value;
        throw answer.error;
      },
      (error) => {
        throw error && typeof error.message === "string" ? error.message : String(error);
      });
  };

  const listen = (event, callback) => {
    const name = String(event);
    if (typeof callback !== "function") return Promise.reject("listen needs a function");
    return invoke("@LISTEN@", { event: name }).then(() => {
      const entry = { callback };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set && set.delete(entry)) invoke("@UNLISTEN@", { event: name }).catch(() => {});
      };
    });
  };

  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  // A plain primary click on a link that opens a new window ("_blank", or Control or
  // Shift held) to a web, mail or telephone address goes to the system instead.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (error) {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    invoke("@OPEN_URL@", { url: url.href }).catch((error) => console.error(error));
  }, true);

  const channel = Object.freeze({ present: true, label, invoke, listen });
  Object.defineProperty(window, "__VELMO__", { value: channel, writable: false, configurable: false });
  Object.defineProperty(window, "__VELMO_EMIT__", { value: emit, writable: false, configurable: false });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Invalid UTF-8 is written as the replacement character, where the default handler would throw.
// The "<" pass has to follow the dump: done before it, the backslash itself would be escaped and
// the page would read six characters instead of one.
std::string script_safe_json(const Json& value) {
  // ensure_ascii escapes every non-ASCII character, U+2028 and U+2029 among them.
  std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  // "<" only occurs inside strings in JSON text, where "\u003c" means the same.
  replace_all(text, "<", "\\u003c");
  return text;
}

// With "characters" the wording equals the page script's own refusal of a long message, so a page
// sees one text whichever side refuses.
std::string oversized_call_refusal(std::size_t size, std::string_view unit) {
  return "Command call too large: " + std::to_string(size) + " " + std::string(unit) + ", at most " +
         std::to_string(kCallMessageLimit);
}

// call_text gives this for an empty token too, not only for a prefix that does not match.
std::string frame_call_refusal() { return "Command call refused: calls come from the top frame of a window only"; }

// Positions count from 1, as call_text passes the index plus one: a NUL at index 50 is reported as
// byte 51.
std::string nul_call_refusal(std::size_t position) {
  return "Command call refused: a raw NUL character at byte " + std::to_string(position);
}

// The closing quote and comma belong to the prefix, so a longer token that merely starts with this
// one does not match. The token goes in unescaped and so must hold no quote or backslash.
std::string call_prefix(std::string_view token) { return R"({"token":")" + std::string(token) + R"(",)"; }

std::string new_bridge_token() {
  std::random_device source;
  std::string token;
  constexpr std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    // One 32-bit word gives eight digits, lowest four bits first: 0x0000001f adds "f1000000". Four
    // words make the 32 digits.
    for (int shift = 0; shift < 32; shift += 4) token += digits[(word >> shift) & 0xF];
  }
  return token;
}

std::string bridge_script(std::string_view label, std::string_view token) {
  std::string script(kBridge);
  replace_all(script, "@HANDLER@", kMessageHandlerName);
  // The leading @ keeps this mark from matching inside "@UNLISTEN@".
  replace_all(script, "@LISTEN@", kListenCommand);
  replace_all(script, "@UNLISTEN@", kUnlistenCommand);
  replace_all(script, "@OPEN_URL@", kOpenUrlCommand);
  replace_all(script, "@LABEL@", script_safe_json(Json(std::string(label))));
  // The prefix is JSON text already and is encoded once more to become a string literal of the
  // script, quotes included, which is why the template holds the bare mark.
  replace_all(script, "@TOKEN_PREFIX@", script_safe_json(Json(call_prefix(token))));
  replace_all(script, "@LIMIT@", std::to_string(kCallMessageLimit));
  return script;
}

// The guard in front makes the script do nothing in a page that has no bridge.
std::string emit_script(std::string_view event, const Json& payload) {
  return "window.__VELMO_EMIT__ && window.__VELMO_EMIT__(" + script_safe_json(Json(std::string(event))) + ", " +
         script_safe_json(payload) + ");";
}

// invoke() resolves with "value" when "ok" is true and rejects with "error" otherwise.
std::string reply_text(bool ok, const Json& value_or_error) {
  return (ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + to_json_text(value_or_error) + "}";
}

}  // namespace velmo::platform::webview
