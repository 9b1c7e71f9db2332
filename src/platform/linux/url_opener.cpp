/*
 * Hands an address that passes is_openable_url to the desktop through GIO, or else to xdg-open as
 * a child process. Success means that a handler was launched, not that the address was shown.
 */
#include "platform/linux/url_opener.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "common/failure.h"
#include "platform/platform_texts.h"

extern char** environ;

namespace velmo::platform {
namespace {

std::expected<void, std::string> open_with_xdg_open(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  // posix_spawnp returns its error instead of setting errno. A launcher that starts and then fails
  // still counts as success, because its exit status is dropped.
  if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    return Failure(no_application_for_address_text);
  }
  // Reap the launcher when it ends so it leaves no zombie behind.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return {};
}

}  // namespace

std::expected<void, std::string> DesktopUrlOpener::open(std::string_view url) {
  if (!is_openable_url(url)) return Failure(address_incorrect_text);
  const std::string text(url);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  if (error != nullptr) g_error_free(error);
  return open_with_xdg_open(text);
}

}  // namespace velmo::platform
