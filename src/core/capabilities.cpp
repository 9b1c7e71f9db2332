/*
 * Answers, from the application configuration, whether a window may call a command and whether it
 * may open an address. Questions about a window go through for_each_capability, then look up the
 * permission of each grant by its identifier. Grants of several capabilities add up, while one
 * deny outweighs them. command_access keeps the results for quick lookups, and open_url_in_scope
 * adds a test of the parsed address to command_allowed.
 */
#include "core/capabilities.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/text.h"
#include "common/url.h"

namespace velmo::core {
namespace {

constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The capabilities in force (listed in the security settings) that apply to a window.
template <class Visit>
void for_each_capability(const AppConfig& config, std::string_view window_label, Visit visit) {
  for (const auto& capability : config.capabilities) {
    // Defining a capability is not enough: its identifier must also be listed in the security
    // settings. Labels are compared whole, so "*" in `windows` would match only a window of that
    // very name.
    if (!contains(config.security.capability_refs, capability.identifier)) continue;
    if (!contains(capability.windows, window_label)) continue;
    visit(capability);
  }
}

// Two flags make the order of capabilities irrelevant: one allow and one deny leave both true,
// which the callers refuse. With no mention of the command both stay false, also a refusal.
struct Decision {
  bool allowed = false;
  bool denied = false;
};

Decision decide(const AppConfig& config, std::string_view window_label, std::string_view command) {
  Decision decision;
  for_each_capability(config, window_label, [&](const Capability& capability) {
    for (const auto& grant : capability.permissions) {
      const Permission* permission = find_permission(config, grant.identifier);
      if (permission == nullptr) continue;
      if (contains(permission->deny, command)) decision.denied = true;
      if (contains(permission->allow, command)) decision.allowed = true;
    }
  });
  return decision;
}

}  // namespace

bool url_matches_scope(const UrlScopeEntry& entry, std::string_view url) {
  // The pattern: "scheme://host:port", where "*" for the host (with nothing after it)
  // stands for any host and any port, and "*" for the port stands for any port. It is
  // matched against the parsed address, never as text.
  const std::string_view pattern = entry.url;
  const std::size_t separator = pattern.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = pattern.substr(0, separator);
  const std::string_view rest = pattern.substr(separator + 3);
  const auto address = parse_url(url);
  if (!address || address->scheme != ascii_lowercase(scheme)) return false;
  if (rest == "*") return true;
  // The last colon splits host from port: "localhost:*" gives "localhost" and "*". A pattern with
  // a fixed port, such as "localhost:1420", or with no port matches nothing.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.substr(colon + 1) != "*") return false;
  // A named host must be the address's host exactly, with no user information before it:
  // "http://localhost:1@evil.example/" goes to evil.example, not to localhost.
  const bool has_user_info = !address->username.empty() || !address->password.empty();
  return !has_user_info && address->host == ascii_lowercase(rest.substr(0, colon));
}

bool command_allowed(const AppConfig& config, std::string_view window_label, PageOrigin origin,
                     std::string_view command) {
  if (origin != PageOrigin::Local) return false;
  const Decision decision = decide(config, window_label, command);
  return decision.allowed && !decision.denied;
}

std::vector<std::string> granted_commands(const AppConfig& config, std::string_view window_label) {
  std::vector<std::string> names;
  for_each_capability(config, window_label, [&](const Capability& capability) {
    for (const auto& grant : capability.permissions) {
      const Permission* permission = find_permission(config, grant.identifier);
      if (permission == nullptr) continue;
      for (const auto& command : permission->allow) {
        if (!contains(names, command)) names.push_back(command);
      }
    }
  });
  // decide walks all of the window's capabilities again, so a deny in one removes a command that
  // another allowed. The order of the remaining names is kept.
  std::erase_if(names, [&](const std::string& command) { return decide(config, window_label, command).denied; });
  return names;
}

std::function<bool(std::string_view, PageOrigin, std::string_view)> command_access(const AppConfig& config) {
  using Grants = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
  auto grants = std::make_shared<Grants>();
  for (const auto& capability : config.capabilities) {
    for (const auto& label : capability.windows) {
      // granted_commands already joins every capability of a label, so a second mention would give
      // the same set.
      if (grants->contains(label)) continue;
      const auto names = granted_commands(config, label);
      grants->emplace(label, std::set<std::string, std::less<>>(names.begin(), names.end()));
    }
  }
  // The closure holds the finished map, not `config`, so later changes to the configuration have
  // no effect here. Copies of the function share the map, which is only read from now on and needs
  // no lock.
  return [grants](std::string_view window_label, PageOrigin origin, std::string_view command) {
    if (origin != PageOrigin::Local) return false;
    const auto it = grants->find(window_label);
    return it != grants->end() && it->second.contains(command);
  };
}

bool open_url_in_scope(const AppConfig& config, std::string_view window_label, std::string_view url) {
  if (!command_allowed(config, window_label, PageOrigin::Local, kOpenUrlCommand)) return false;
  bool matched = false;
  for_each_capability(config, window_label, [&](const Capability& capability) {
    for (const auto& grant : capability.permissions) {
      const Permission* permission = find_permission(config, grant.identifier);
      if (permission == nullptr || !contains(permission->allow, kOpenUrlCommand)) continue;
      // Scopes count only from grants whose own permission allows the opening command. One
      // matching entry is enough; with no entries the address is refused although the command
      // itself is allowed.
      for (const auto& entry : grant.allow_scope) {
        if (url_matches_scope(entry, url)) matched = true;
      }
    }
  });
  return matched;
}

}  // namespace velmo::core
