#include "platform/web_view.h"

namespace velmo::platform {

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string unknown_command_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string local_page_url(std::string_view page) {
  if (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kLocalOrigin) + "/" + std::string(page);
}

bool is_local_page_url(std::string_view url) {
  // The origin must end right there: "velmo://localhost.evil/" or "velmo://localhost@x/"
  // are not ours.
  if (!url.starts_with(kLocalOrigin)) return false;
  const std::string_view rest = url.substr(kLocalOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace velmo::platform
