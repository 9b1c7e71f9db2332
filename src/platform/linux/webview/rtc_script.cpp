/*
 * Builds the scripts that the native side puts into a page and parses what comes back from it.
 * rtc_script fills a view's token into the prelude that runs ahead of the embedded shim,
 * rtc_event_script carries events into the page, and read_rtc_call unpacks the wrapped calls the
 * page posts. Received video goes by requests that read_rtc_video_request parses and that
 * with_rtc_connect_source makes the page's content policy allow. The functions share no mutable
 * state.
 */
#include "platform/linux/webview/rtc_script.h"

#include <algorithm>
#include <charconv>

#include "platform/linux/webview/bridge_script.h"
#include "platform/web_view.h"

extern const unsigned char velmo_rtc_shim_js[];
extern const std::size_t velmo_rtc_shim_js_size;

namespace velmo::platform::webview {
namespace {

// Runs before the media script, in the same function scope: the handler keeps its own
// postMessage, and every call it sends goes wrapped with the view's token.
constexpr std::string_view kPrelude = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = @TOKEN@;
  Object.defineProperty(handler, "postMessage", {
    value: (call) => post({ token, call }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

std::string rtc_script(std::string_view token) {
  std::string prelude(kPrelude);
  const auto put = [&](std::string_view key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that itself contained the key would
    // not be replaced again without end.
    for (std::size_t at = prelude.find(key); at != std::string::npos; at = prelude.find(key, at + value.size())) {
      prelude.replace(at, key.size(), value);
    }
  };
  put("@HANDLER@", std::string(kRtcHandlerName));
  // The token goes in as a JSON string, quotes included, which is why its placeholder stands
  // unquoted in the prelude.
  put("@TOKEN@", script_safe_json(Json(std::string(token))));
  return prelude + std::string(reinterpret_cast<const char*>(velmo_rtc_shim_js), velmo_rtc_shim_js_size);
}

std::string rtc_event_script(const Json& event) {
  return "window.__velmoRtcEvent && window.__velmoRtcEvent(" + script_safe_json(event) + ");";
}

// Checks the shape only: whether the token is the view's own is left to the caller, who gets it
// back beside the call.
std::optional<RtcCallMessage> read_rtc_call(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto token = parsed->find("token");
  const auto call = parsed->find("call");
  if (token == parsed->end() || !token->is_string() || call == parsed->end() || !call->is_object()) {
    return std::nullopt;
  }
  return RtcCallMessage{token->get<std::string>(), std::move(*call)};
}

std::optional<RtcVideoRequest> read_rtc_video_request(std::string_view path, std::string_view query) {
  if (!path.starts_with(kRtcVideoPath)) return std::nullopt;
  RtcVideoRequest request;
  request.track_id = std::string(path.substr(kRtcVideoPath.size()));
  if (request.track_id.empty() || request.track_id.find('/') != std::string::npos) return std::nullopt;
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (pair == "key=1") {
      request.key = true;
      continue;
    }
    if (!pair.starts_with("after=")) continue;
    const std::string_view digits = pair.substr(6);
    // The number must fill the whole value: "after=12" gives 12, while "after=" and "after=12x"
    // reject the request. Unknown pairs are skipped, and of several cursors the last one counts.
    const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), request.after);
    if (error != std::errc() || last != digits.data() + digits.size()) return std::nullopt;
  }
  return request;
}

std::string with_rtc_connect_source(std::string_view policy) {
  std::string out(policy);
  constexpr std::string_view directive = "connect-src";
  for (std::size_t at = out.find(directive); at != std::string::npos; at = out.find(directive, at + 1)) {
    // A hit inside a longer name, such as "x-connect-src" or "connect-src-x", is not the
    // directive, and the search goes on.
    const bool starts = at == 0 || out[at - 1] == ' ' || out[at - 1] == ';';
    const std::size_t after = at + directive.size();
    if (!starts || (after < out.size() && out[after] != ' ' && out[after] != ';')) continue;
    const std::size_t end = std::min(out.find(';', after), out.size());
    // Padded at both ends so that the first and last sources can also be matched as whole words.
    const std::string sources = " " + out.substr(after, end - after) + " ";
    const std::string origin(kLocalOrigin);
    if (sources.find(" " + origin + " ") != std::string::npos || sources.find(" 'self' ") != std::string::npos) {
      return out;
    }
    out.insert(after, " " + origin);
    return out;
  }
  return out;
}

}  // namespace velmo::platform::webview
