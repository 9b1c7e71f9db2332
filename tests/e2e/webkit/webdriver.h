// A small W3C WebDriver client for the real program in its own engine: Debian's
// WebKitWebDriver, started inside a desktop session so the program it launches gets the
// session's display, bus and home, drives the main window's page (click, type, read text
// and computed style, run script, take screenshots).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/json.h"
#include "e2e/harness.h"

namespace velmo::e2e {

// A page element, as the driver names it.
struct Element {
  std::string id;
};

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port in `session`; throws when it does not
  // answer within 10 s. Its output (and the program's) goes to `<session root>/<log_name>`.
  explicit WebDriver(DesktopSession& session, const std::string& log_name = "webdriver.log");
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts `binary` with `arguments` (which must allow automation) under a new session;
  // the driver's error text when it refuses or the program does not come up.
  std::expected<void, std::string> start(const std::filesystem::path& binary,
                                         const std::vector<std::string>& arguments);
  // Ends the session; the driver ends the program.
  void end();
  // True once the session no longer answers and the program's process has ended, within
  // `limit`.
  bool wait_until_gone(std::chrono::milliseconds limit);
  // The started program's process in this session (its executable, the session's home),
  // while it runs.
  std::optional<pid_t> program_pid() const;
  bool started() const { return !session_.empty(); }

  // The first element matching the CSS selector, now; the driver's error otherwise.
  std::expected<Element, std::string> find(const std::string& css);
  // Polls every 100 ms until the element is in the page with a box and not hidden, or
  // `limit` passed.
  std::expected<Element, std::string> wait_for(const std::string& css, std::chrono::milliseconds limit);
  // Polls `script` (the body of a function; `arguments` as the driver passes them) until
  // it answers a truthy value, or `limit` passed.
  std::expected<Json, std::string> wait_until(const std::string& script, std::chrono::milliseconds limit);

  std::expected<void, std::string> click(const Element& element);
  std::expected<void, std::string> type(const Element& element, const std::string& text);
  std::expected<std::string, std::string> text(const Element& element);
  std::expected<std::string, std::string> css_value(const Element& element, const std::string& property);
  // Presses and releases one key on the focused element; `key` is a character or one of
  // the driver's key codes (kEscapeKey...).
  std::expected<void, std::string> press_key(const std::string& key);
  // Runs `script` as the body of a function and answers its JSON result.
  std::expected<Json, std::string> execute(const std::string& script, const Json& arguments = Json::array());
  // Runs `script` as the body of a function whose last argument is the callback that ends
  // it, and answers the JSON value passed to that callback.
  std::expected<Json, std::string> execute_async(const std::string& script, const Json& arguments = Json::array());
  // The window's page as PNG, written to `png` (folders made).
  std::expected<void, std::string> screenshot(const std::filesystem::path& png);

 private:
  std::expected<Json, std::string> call(const std::string& method, const std::string& path,
                                        const std::optional<Json>& body = std::nullopt,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string element_path(const Element& element, const std::string& rest) const;

  std::unique_ptr<Child> driver_;
  std::filesystem::path home_;
  std::filesystem::path binary_;
  std::string base_;
  std::string session_;
};

// The W3C name of an element reference in the driver's answers.
// The driver's codes of the keys the tests press (UTF-8 of U+E00C, U+E007, U+E004).
inline constexpr const char* kEscapeKey = "\uE00C";
inline constexpr const char* kEnterKey = "\uE007";
inline constexpr const char* kTabKey = "\uE004";

inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace velmo::e2e
