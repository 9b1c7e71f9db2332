/*
 * Runs a WebKitWebDriver process on a loopback port and turns method calls into W3C WebDriver
 * requests to it. The constructor finds a port where the driver answers and keeps its address in
 * base_; start() then opens a session whose id in session_ goes into the path of the later
 * commands, so it must succeed before them. Commands pass through call(), which yields the
 * answer's "value" or an error text, and the waiting methods repeat such commands until a
 * condition holds or the limit passes. binary_ and home_ serve to recognise the launched program
 * among the machine's processes, so that its end can be awaited after the session is over.
 */
#include "e2e/webkit/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/encoding.h"
#include "common/http.h"

namespace velmo::e2e {
namespace {

// A loopback port nobody listens on now (the driver takes it a moment later).
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still 0 from the zero initialisation, so bind lets the kernel choose a
  // free one and getsockname writes the choice back into address.
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  // The port must be released before the driver can listen on it. From here on another process may
  // take it, which the constructor's retries allow for.
  close(fd);
  return ntohs(address.sin_port);
}

// Made at the first call and shared by all WebDriver objects. If creation throws, the static stays
// uninitialised and the next call tries again.
const http::Client& client() {
  static const http::Client instance = [] {
    http::Settings settings;
    settings.allow_http_loopback = true;
    settings.connect_timeout = std::chrono::seconds(2);
    // Screenshots arrive as base64 inside JSON, 4 characters for 3 bytes, so 64 MiB of body leaves
    // room for a PNG of roughly 48 MiB.
    settings.max_body_bytes = 64 * 1024 * 1024;  // screenshots
    auto made = http::Client::create(settings);
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }();
  return instance;
}

// "error: message" of a W3C error answer, or the raw answer.
std::string driver_error(const http::Response& response) {
  // An answer {"value": {"error": "no such element", "message": "x"}} becomes "no such element:
  // x"; one without that shape falls through to the status and its first 300 bytes.
  const auto answer = parse_json_strict(response.body);
  if (answer && answer->is_object() && answer->contains("value") && (*answer)["value"].is_object()) {
    const Json& value = (*answer)["value"];
    std::string text = value.value("error", std::string("error"));
    if (value.contains("message") && value["message"].is_string()) text += ": " + value["message"].get<std::string>();
    return text;
  }
  return "HTTP " + std::to_string(response.status) + ": " + response.body.substr(0, 300);
}

}  // namespace

WebDriver::WebDriver(DesktopSession& session, const std::string& log_name) : home_(session.home()) {
  // The port is free when picked; should another listener take it first, the next one.
  for (int attempt = 0; attempt < 3 && base_.empty(); ++attempt) {
    const int port = free_loopback_port();
    driver_ =
        session.launch_executable("WebKitWebDriver", {"--port=" + std::to_string(port), "--host=127.0.0.1"}, log_name);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const bool up = eventually(
        [&] {
          // A driver that has already exited ends the wait at once instead of using up the limit.
          // The check after the wait tells this case from a real answer, and base_ stays empty for
          // the next attempt.
          if (!driver_->running()) return true;
          http::Request request;
          request.url = base + "/status";
          request.total_timeout = std::chrono::seconds(2);
          const auto answer = client().send(request);
          return answer && answer->status == 200;
        },
        kStateLimit);
    if (up && driver_->running()) base_ = base;
  }
  if (base_.empty()) throw std::runtime_error("WebKitWebDriver did not start: " + read_text(session.root() / log_name));
}

// The session is ended first because its DELETE needs a driver that still answers. If start()
// never ran, binary_ is empty and program_pid() finds nothing to wait for.
WebDriver::~WebDriver() {
  end();
  driver_->stop();
  // The driver's end does not wait for the program's: one still running, signed in, would
  // reach the next provider on the built-in origin's port once this test gives up its turn
  // (another run's, on a shared machine). A program that does not end by itself is killed.
  if (!eventually([&] { return !program_pid(); }, 10s)) {
    // Looked up again, as the program may have ended since the last poll.
    if (const auto pid = program_pid()) ::kill(*pid, SIGKILL);
    (void)eventually([&] { return !program_pid(); }, 10s);
  }
}

// Three failures become error text: no HTTP answer, a status other than 200, and a 200 whose body
// is not an object with "value". A null "value" is a success, which is what commands without a
// result answer.
std::expected<Json, std::string> WebDriver::call(const std::string& method, const std::string& path,
                                                 const std::optional<Json>& body, std::chrono::milliseconds limit) {
  http::Request request;
  request.method = method;
  request.url = base_ + path;
  request.total_timeout = limit;
  if (body) {
    request.headers.emplace_back("content-type", "application/json; charset=utf-8");
    request.body = to_json_text(*body);
  }
  const auto answer = client().send(request);
  if (!answer) return std::unexpected(method + " " + path + ": " + answer.error().message);
  if (answer->status != 200) return std::unexpected(driver_error(*answer));
  auto parsed = parse_json_strict(answer->body);
  if (!parsed || !parsed->is_object() || !parsed->contains("value")) {
    return std::unexpected(method + " " + path + ": unreadable answer " + answer->body.substr(0, 300));
  }
  return (*parsed)["value"];
}

std::expected<void, std::string> WebDriver::start(const std::filesystem::path& binary,
                                                  const std::vector<std::string>& arguments) {
  std::error_code error;
  // /proc/<pid>/exe shows the resolved path, so a symlinked or relative binary would never match
  // there. It is set before the session is requested, so the destructor can also find a program
  // left by a request that failed. If the path cannot be resolved, binary_ is empty and
  // program_pid() answers nothing.
  binary_ = std::filesystem::canonical(binary, error);
  Json options = {{"binary", binary.string()}, {"args", arguments}};
  Json capabilities = {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}};
  auto answer = call("POST", "/session", Json{{"capabilities", capabilities}}, kStateLimit);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object() || !answer->contains("sessionId") || !(*answer)["sessionId"].is_string()) {
    return std::unexpected("no session in " + answer->dump());
  }
  session_ = (*answer)["sessionId"].get<std::string>();
  return {};
}

// May be called repeatedly: session_ is cleared whatever the driver answers, so a second call,
// such as the destructor's, sends nothing.
void WebDriver::end() {
  if (session_.empty()) return;
  (void)call("DELETE", "/session/" + session_, std::nullopt, std::chrono::seconds(15));
  session_.clear();
}

bool WebDriver::wait_until_gone(std::chrono::milliseconds limit) {
  if (session_.empty()) return true;
  // A failed title request alone does not prove the end, since a timeout fails too, so the process
  // must be gone as well. On success session_ is cleared and end() has nothing left to ask;
  // otherwise it is kept so that end() can still close the session.
  const bool gone = eventually(
      [&] { return !call("GET", "/session/" + session_ + "/title", std::nullopt, 2s) && !program_pid(); }, limit);
  if (gone) session_.clear();
  return gone;
}

std::optional<pid_t> WebDriver::program_pid() const {
  // Needed for the comparison below: an unreadable exe link yields an empty path, which would
  // equal an empty binary_ and match foreign processes.
  if (binary_.empty()) return std::nullopt;
  const std::string home = "HOME=" + home_.string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders have names of digits alone; this skips entries such as "self" and "meminfo",
    // and keeps stol below from failing on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error) != binary_) continue;
    // The same executable may run in another session, so HOME decides. environ separates variables
    // with NUL bytes, and comparing whole variables keeps "HOME=/tmp/a" from matching
    // "HOME=/tmp/ab".
    std::stringstream variables(read_text(entry.path() / "environ"));
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == home) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The rest starts with a slash: session S, element E and "/click" give
// "/session/S/element/E/click".
std::string WebDriver::element_path(const Element& element, const std::string& rest) const {
  return "/session/" + session_ + "/element/" + element.id + rest;
}

// Looks once, without waiting. The id stands for that very node, so after the page has drawn the
// element anew it must be found again.
std::expected<Element, std::string> WebDriver::find(const std::string& css) {
  auto answer = call("POST", "/session/" + session_ + "/element", Json{{"using", "css selector"}, {"value", css}});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object() || !answer->contains(kElementKey)) return std::unexpected("no element in " + answer->dump());
  return Element{(*answer)[kElementKey].get<std::string>()};
}

std::expected<Element, std::string> WebDriver::wait_for(const std::string& css, std::chrono::milliseconds limit) {
  // One round trip a try: the page answers the element once it has a box and is not hidden.
  const std::string script = R"js(
    const element = document.querySelector(arguments[0]);
    if (element === null) return null;
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    return box.width > 0 && box.height > 0 && style.visibility !== "hidden" ? element : false)js";
  // Kept outside the lambda because the last answer serves twice: as the element on success and as
  // the reason on failure. The script answers null for no match, false for a match without a
  // visible box, and otherwise the element, which the driver sends as an object holding
  // kElementKey. Only the first match of the selector is looked at, so a hidden first match hides
  // a visible second one.
  std::expected<Json, std::string> seen = std::unexpected(std::string("not looked for"));
  const bool shown = eventually(
      [&] {
        seen = execute(script, Json::array({css}));
        return seen && seen->is_object() && seen->contains(kElementKey);
      },
      limit);
  if (!shown) {
    const std::string state = !seen ? seen.error() : seen->is_null() ? "not in the page" : "present but not shown";
    return std::unexpected("\"" + css + "\" not shown within " + std::to_string(limit.count()) + " ms (" + state + ")");
  }
  return Element{(*seen)[kElementKey].get<std::string>()};
}

std::expected<Json, std::string> WebDriver::wait_until(const std::string& script, std::chrono::milliseconds limit) {
  std::expected<Json, std::string> result = std::unexpected(std::string("not run"));
  // Follows JavaScript: null, false, 0 and "" are false, while arrays and objects are true even
  // when empty. A script without a return answers null and so never holds.
  const auto truthy = [](const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return true;
  };
  const bool held = eventually(
      [&] {
        // A script that throws is tried again like one answering false, as the page may not be
        // ready yet; its last error ends up in the message.
        result = execute(script);
        return result && truthy(*result);
      },
      limit);
  if (!held) {
    return std::unexpected("script not true within " + std::to_string(limit.count()) + " ms (" +
                           (result ? "answered " + result->dump() : result.error()) + "): " + script);
  }
  return result;
}

std::expected<void, std::string> WebDriver::click(const Element& element) {
  // The command has no parameters, but a WebDriver POST must still carry a JSON object.
  auto answer = call("POST", element_path(element, "/click"), Json::object());
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// The text is added to what the field already holds; nothing is cleared first.
std::expected<void, std::string> WebDriver::type(const Element& element, const std::string& text) {
  auto answer = call("POST", element_path(element, "/value"), Json{{"text", text}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<std::string, std::string> WebDriver::text(const Element& element) {
  auto answer = call("GET", element_path(element, "/text"));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_string()) return std::unexpected("no text in " + answer->dump());
  return answer->get<std::string>();
}

std::expected<std::string, std::string> WebDriver::css_value(const Element& element, const std::string& property) {
  auto answer = call("GET", element_path(element, "/css/" + property));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_string()) return std::unexpected("no value in " + answer->dump());
  return answer->get<std::string>();
}

// Sends the key down and up as one sequence of a single keyboard source. The DELETE afterwards
// resets the driver's input state, and its result is ignored because the key has already been
// pressed.
std::expected<void, std::string> WebDriver::press_key(const std::string& key) {
  const Json keys = Json::array({Json{{"type", "keyDown"}, {"value", key}}, Json{{"type", "keyUp"}, {"value", key}}});
  const Json actions = Json::array({Json{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}});
  auto answer = call("POST", "/session/" + session_ + "/actions", Json{{"actions", actions}});
  if (!answer) return std::unexpected(answer.error());
  (void)call("DELETE", "/session/" + session_ + "/actions");
  return {};
}

std::expected<Json, std::string> WebDriver::execute(const std::string& script, const Json& arguments) {
  return call("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", arguments}});
}

// The driver appends its callback after the given arguments: with one argument it is arguments[1],
// so scripts take arguments[arguments.length - 1]. A script that never calls it ends in an error.
std::expected<Json, std::string> WebDriver::execute_async(const std::string& script, const Json& arguments) {
  return call("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", arguments}});
}

std::expected<void, std::string> WebDriver::screenshot(const std::filesystem::path& png) {
  // The engine answers a screenshot after the page's next paint, and a page at rest does
  // not paint: a pixel in the corner changes its all but invisible shade meanwhile.
  (void)execute(R"js(
    document.getElementById("velmo-webdriver-tick")?.remove();
    const tick = document.createElement("div");
    tick.id = "velmo-webdriver-tick";
    Object.assign(tick.style, {position: "fixed", left: "0", top: "0", width: "1px", height: "1px",
                               pointerEvents: "none", zIndex: "2147483647"});
    document.documentElement.append(tick);
    // Gone by itself two seconds later.
    tick.animate([{backgroundColor: "rgba(0,0,0,0.004)"}, {backgroundColor: "rgba(0,0,0,0.008)"}],
                 {duration: 50, iterations: 40, direction: "alternate"}).finished.then(() => tick.remove());
    return true)js");
  // The script above returns as soon as the animation has started, so its 40 runs of 50 ms are
  // still causing paints while this request waits for one.
  auto answer = call("GET", "/session/" + session_ + "/screenshot");
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_string()) return std::unexpected(std::string("no image"));
  // Decoded before the file is opened, so a bad answer leaves an earlier screenshot of that name
  // untouched.
  const auto bytes = base64_decode(answer->get<std::string>());
  if (!bytes) return std::unexpected(std::string("the image is not base64"));
  std::filesystem::create_directories(png.parent_path());
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!out) return std::unexpected("cannot write " + png.string());
  return {};
}

}  // namespace velmo::e2e
