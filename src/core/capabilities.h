// Which window may call which command. The grants are compiled into the application
// configuration; nothing is granted or withdrawn at run time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "platform/web_view.h"

namespace velmo::core {

// Where the calling page came from: the embedded assets (a local page) or anywhere else
// (a page of the provider's server, in the portal view or the sign-in window).
using PageOrigin = platform::PageOrigin;

// True when a capability of `config` for window `window_label` grants `command` to a page
// of `origin`, and no capability denies it. Server pages are never granted anything.
bool command_allowed(const AppConfig& config, std::string_view window_label, PageOrigin origin,
                     std::string_view command);

// command_allowed as the web-view layer asks it for every call, from any thread: the
// grants of each window the capabilities name are worked out once, here.
std::function<bool(std::string_view window_label, PageOrigin origin, std::string_view command)> command_access(
    const AppConfig& config);

// Every command granted to local pages of `window_label`, each once, in grant order.
std::vector<std::string> granted_commands(const AppConfig& config, std::string_view window_label);

// The URL-opening command's scope for `window_label`: true when `url` parses and matches
// an allowed entry of the granting capability (https on any host; http only on exactly
// "localhost" or "127.0.0.1", any port, without user information).
bool open_url_in_scope(const AppConfig& config, std::string_view window_label, std::string_view url);

// The scope rule alone, on the parsed address.
bool url_matches_scope(const UrlScopeEntry& entry, std::string_view url);

}  // namespace velmo::core
