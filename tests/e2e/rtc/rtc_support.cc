/*
 * Plays both ends of an assistance test: a scripted local provider, the real program driven
 * through its page, and a technician's console running as a child process. The provider comes
 * first, then the program is started, signed in and enrolled, in that order, since each step waits
 * for page content that the one before brings up. What the page cannot reach, such as the system
 * picker and drags, goes through X11, where a new window is recognised by comparing titles before
 * and after. The two child processes are followed through log files in the session's folder, which
 * are also quoted in failure messages. Failures travel back as text in std::expected, so a test
 * can print them as they are.
 */
#include "e2e/rtc/rtc_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/arguments.h"

namespace velmo::e2e {
namespace fs = std::filesystem;

// The right edge falls at 960 + 420 = 1380 and the bottom edge at 660 + 220 = 880, which leaves 20
// pixels to each border of the 1400×900 screen.
PatchLayout bottom_right_patch() {
  return PatchLayout{.x = 960, .y = 660, .width = 420, .height = 220, .colour = 0xff00ff};
}

// Coordinates are relative to the captured picture. A monitor capture keeps the patch's place on
// the screen, while a window capture begins at the window's own corner, hence 0, 0.
Json reader_layout(const PatchLayout& patch, bool monitor) {
  const int left = monitor ? patch.x : 0;
  const int top = monitor ? patch.y : 0;
  const int band = 2 * TimeCode::cell;  // the time code's row and the margin above it
  // The colour is split into red, green and blue: 0xff00ff gives 255, 0, 255. The plain area
  // starts 8 pixels below the time code's band and loses the same amount in height, so its bottom
  // edge stays that of the patch: for the bottom right one on a monitor, y is 660 + band + 8 and
  // the end is still 880.
  return Json{
      {"sourceWidth", monitor ? 1400 : patch.width},
      {"sourceHeight", monitor ? 900 : patch.height},
      {"codeX", left + TimeCode::cell},
      {"codeY", top + TimeCode::cell},
      {"cell", TimeCode::cell},
      {"bits", TimeCode::bits},
      {"colour", Json::array({(patch.colour >> 16) & 0xff, (patch.colour >> 8) & 0xff, patch.colour & 0xff})},
      {"patch", {{"x", left}, {"y", top + band + 8}, {"width", patch.width}, {"height", patch.height - band - 8}}}};
}

// Builds the parts in order of need: the origin first, then the account, the agent API on the same
// server, and the assistance routes, which take the agent API. Only the origin can fail here, and
// its error is passed on unchanged.
std::expected<AssistanceProvider, std::string> serve_assistance() {
  auto served = serve_built_in_origin();
  if (!served) return std::unexpected(served.error());
  AssistanceProvider provider{std::move(*served), nullptr, nullptr, nullptr};
  auto& server = *provider.served.provider;
  provider.account = std::make_unique<test::AccountService>(server, provider.served.origin);
  Json profile = Json::object();
  profile["user"] = {{"id", "u-1"}, {"name", "Camille Martin"}, {"email", "camille@example.test"}};
  profile["organization"] = {{"id", "o-1"}, {"name", "Famille Martin"}, {"membershipRole", "OWNER"}};
  // These lists are present but empty, so the profile carries each key as an array.
  for (const char* list : {"organizations", "services", "equipment", "entitlements", "permissions"}) {
    profile[list] = Json::array();
  }
  // The agent API numbers its devices: the first one enrolled is "device-1".
  profile["devices"] = Json::array({{{"id", "device-1"}, {"name", "Ce PC"}}});
  profile["technician"] = {{"available", true}};
  provider.account->set_profile(std::move(profile));
  provider.agents = test::AgentApi::install(server);
  provider.remote = test::RemoteRoutes::install(server, provider.agents);
  // A fixed code of 64 characters. The agent API is told of it and the scripted enrollment answer
  // hands out the same string, so the two have to change together.
  const std::string code = std::string(32, 'e') + std::string(32, 'f');
  provider.agents->add_code(code);
  server.script("POST", "/api/desktop/v1/device/enrollment",
                {.status = 200, .body = to_json_text(Json{{"enrollmentToken", code}})});
  // The organization id repeats the "o-1" of the profile above; keep both equal when changing
  // either.
  server.script("GET", "/api/desktop/v1/client/navigation",
                {.status = 200,
                 .body = to_json_text(Json{{"version", 1},
                                           {"sections", Json::array()},
                                           {"team", {{"remoteConsole", true}, {"adminUrl", nullptr}}},
                                           {"organization", {{"id", "o-1"}}}})});
  return provider;
}

// A display that cannot be opened gives false too, so false alone does not prove that the display
// has no compositing manager.
bool compositing(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (display == nullptr) return false;
  // The selection's name ends in the screen number, so this asks about screen 0 only.
  // XGetSelectionOwner returns None, which is 0, when nobody owns it.
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != 0;
  close_display(display);
  return owned;
}

// Only direct children of the root window are looked at. Untitled windows are left out, windows
// with equal titles count once, and a display that cannot be opened gives an empty set.
std::set<std::string> window_titles(const std::string& display_name) {
  std::set<std::string> titles;
  Display* display = open_display(display_name);
  if (display == nullptr) return titles;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned index = 0; index < count; ++index) {
      XWindowAttributes attributes{};
      // Besides unmapped windows, this skips those whose attributes cannot be read, for instance a
      // window closed since the tree was listed.
      if (XGetWindowAttributes(display, children[index], &attributes) == 0 || attributes.map_state != IsViewable) {
        continue;
      }
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      std::string title;
      // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title. A
      // property that is absent or of another type still returns Success but with no items, which
      // leaves the title empty for the fallback below.
      if (XGetWindowProperty(display, children[index], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), items);
      }
      if (data != nullptr) XFree(data);
      // Programs that set only the older WM_NAME property are still listed by it.
      if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, children[index], &name) != 0 && name != nullptr) {
          title = name;
          XFree(name);
        }
      }
      if (!title.empty()) titles.insert(title);
    }
  }
  if (children != nullptr) XFree(children);
  close_display(display);
  return titles;
}

// Asks a child process rather than this one, because the session decides the environment its
// children receive. The result is empty when nothing was printed in time.
std::string display_of(DesktopSession& session) {
  // The child's output is appended to its file: each asking starts from an empty one.
  std::error_code ignored;
  fs::remove(session.root() / "display-name.txt", ignored);
  const auto printed = session.launch_executable("/usr/bin/printenv", {"DISPLAY"}, "display-name.txt");
  (void)printed->wait_for_exit(kStateLimit);
  // printenv ends its line with a newline, which would otherwise become part of the display name.
  std::string name = read_text(session.root() / "display-name.txt");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

namespace {

// The viewable top-level window titled `title` (its legacy name), or 0.
Window find_window(Display* display, const std::string& title) {
  Window root = 0, parent = 0, found = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  // XQueryTree lists children from the bottom of the stack to the top, and the search stops at the
  // first match, so among windows with the same title the lowest one is taken.
  for (unsigned index = 0; index < count && found == 0; ++index) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[index], &attributes) == 0 || attributes.map_state != IsViewable)
      continue;
    char* name = nullptr;
    // XFetchName reads WM_NAME alone: a window that has only _NET_WM_NAME appears in window_titles
    // but is not found here.
    if (XFetchName(display, children[index], &name) != 0 && name != nullptr) {
      if (title == name) found = children[index];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

// Both points count from the window's top left corner. The result says that the window was found
// and placed, not that the program reacted to the drag.
bool drag(const std::string& display_name, const std::string& title, std::pair<int, int> from, std::pair<int, int> to) {
  Display* display = open_display(display_name);
  if (display == nullptr) return false;
  const Window window = find_window(display, title);
  int origin_x = 0, origin_y = 0;
  Window child = 0;
  // XTest moves the pointer in screen coordinates, so the window's corner is translated to the
  // root first: a corner at 100, 50 turns the point 10, 20 into 110, 70.
  const bool placed = window != 0 && XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &origin_x,
                                                           &origin_y, &child) != 0;
  if (placed) {
    const int screen = DefaultScreen(display);
    // The pointer is moved before the button goes down, so that the press lands on the starting
    // point.
    XTestFakeMotionEvent(display, screen, origin_x + from.first, origin_y + from.second, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    constexpr int steps = 8;
    for (int step = 1; step <= steps; ++step) {
      // Multiplying before dividing keeps the integer steps even and makes the last one exact.
      // From 10 to 50, step 1 gives 10 + 40 / 8 = 15 and step 8 gives 50; dividing first would
      // turn a distance of 5 into no movement at all.
      const int x = from.first + (to.first - from.first) * step / steps;
      const int y = from.second + (to.second - from.second) * step / steps;
      // A user's drag takes its time: each step is one event the page handles in turn.
      std::this_thread::sleep_for(30ms);
      XTestFakeMotionEvent(display, screen, origin_x + x, origin_y + y, CurrentTime);
      // Sends the motion out now; left in Xlib's buffer, the steps could reach the server in one
      // burst despite the pauses.
      XSync(display, False);
    }
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  close_display(display);
  return placed;
}

// The driver and log_ are given the same log name, which is how start and said can quote the
// program's output. The session is held by reference and must outlive this object.
ProgramUnderTest::ProgramUnderTest(DesktopSession& session, const std::string& log_name)
    : session_(session), log_(session.root() / log_name), driver_(std::make_unique<WebDriver>(session, log_name)) {}

// Success means that the page has drawn its footer, not merely that the process runs, so callers
// can look for page elements right away.
std::expected<void, std::string> ProgramUnderTest::start(const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{std::string(core::kAutomationSwitch)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  if (auto started = driver_->start(VELMO_APP_EXECUTABLE, arguments); !started) return started;
  auto frame = driver_->wait_for(".dudadu-footer", kStateLimit);
  if (!frame) return std::unexpected(frame.error() + "\n" + read_text(log_));
  return {};
}

std::expected<void, std::string> ProgramUnderTest::sign_in() {
  auto button = driver_->wait_for(".dudadu-connect .dudadu-primary", kStateLimit);
  if (!button) return std::unexpected(button.error());
  if (auto clicked = driver_->click(*button); !clicked) return clicked;
  // Until the header exists, the fallback object has no textContent and the optional call yields
  // undefined, which counts as not yet. The name must match the one serve_assistance puts in the
  // profile.
  auto named = driver_->wait_until(
      "return (document.querySelector('.dudadu-user-text') || {}).textContent?.includes('Camille Martin')",
      kStateLimit);
  if (!named) return std::unexpected("not signed in: " + named.error() + "\n" + said());
  return {};
}

std::expected<void, std::string> ProgramUnderTest::add_this_computer(const test::AgentApi& agents) {
  auto add = driver_->wait_for("#dudadu-add-computer .dudadu-secondary", kStateLimit);
  if (!add) return std::unexpected(add.error());
  if (auto clicked = driver_->click(*add); !clicked) return clicked;
  // The count must be exactly one, so the agent API has to start without devices: one already
  // enrolled would satisfy this before the click took effect.
  if (!eventually([&] { return agents.devices().size() == 1; }, kStateLimit))
    return std::unexpected("no enrolment\n" + said());
  return {};
}

// The text must equal the label once trimmed, and a disabled button is waited for until it is
// enabled. Since " button" is appended to the scope, pass a single selector: in a comma-separated
// list it would apply to the last one only.
std::expected<void, std::string> ProgramUnderTest::click_button(const std::string& scope, const std::string& label) {
  // The page marks the button; the driver clicks it as a user's hand does.
  auto marked = driver_->wait_until(
      "const [scope, label] = " + to_json_text(Json::array({scope, label})) +
          ";"
          "for (const old of document.querySelectorAll('[data-rtc-target]')) old.removeAttribute('data-rtc-target');"
          "const button = [...document.querySelectorAll(scope + ' button')]"
          "  .find((b) => b.textContent.trim() === label && !b.disabled);"
          "if (!button) return false; button.setAttribute('data-rtc-target', '1'); return true;",
      kStateLimit);
  if (!marked) return std::unexpected("no button \"" + label + "\" in " + scope + "\n" + said());
  // The script removed any earlier mark before setting its own, so this finds the button just
  // chosen and not one from a previous call.
  auto button = driver_->find("[data-rtc-target]");
  if (!button) return std::unexpected(button.error());
  return driver_->click(*button);
}

// Meant for messages: a driver error and the "(none)" of a missing element come back as ordinary
// text, while an element without text gives an empty string.
std::string ProgramUnderTest::text_of(const std::string& css) {
  auto text = driver_->execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                               Json::array({css}));
  if (!text) return text.error();
  return text->is_string() ? text->get<std::string>() : "(none)";
}

std::expected<void, std::string> ProgramUnderTest::wait_for_text(const std::string& css, const std::string& text,
                                                                 std::chrono::milliseconds limit) {
  // Looks at every match, where text_of reads the first alone. Writing both values as JSON quotes
  // them for the script, so quotation marks in a selector or text do not break it.
  const std::string script = "return [...document.querySelectorAll(" + to_json_text(Json(css)) +
                             ")].some((e) => e.textContent.includes(" + to_json_text(Json(text)) + "));";
  auto seen = driver_->wait_until(script, limit);
  if (!seen) return std::unexpected("no " + css + " saying \"" + text + "\"\n" + said());
  return {};
}

std::expected<std::string, std::string> ProgramUnderTest::answer_picker(
    const std::function<std::expected<void, std::string>()>& open, const std::vector<std::string>& keys,
    const fs::path* shot) {
  const auto display = display_of(session_);
  // Taken before the picker is opened, since a window counts as the picker only when its title was
  // not there yet.
  const auto before = window_titles(display);
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  std::string picker;
  const bool shown = eventually(
      [&] {
        for (const auto& title : window_titles(display)) {
          // The patch window and the guide's windows may also appear in the meantime; without
          // these exclusions the keys could go to one of them.
          if (!before.contains(title) && title != patch_title && title.find("Guide") == std::string::npos) {
            picker = title;
            return true;
          }
        }
        return false;
      },
      kStateLimit);
  if (!shown) {
    std::string titles;
    for (const auto& title : window_titles(display)) titles += " \"" + title + "\"";
    return std::unexpected("no picker window opened; the windows:" + titles + "\n" + said());
  }
  // The picker's window is mapped before its entries are drawn: keys go to it once it shows
  // more than a plain background (names, thumbnails, buttons).
  if (!eventually([&] { return session_.screen().window_colours(picker) > 8; }, kStateLimit)) {
    return std::unexpected("the picker \"" + picker + "\" shows nothing");
  }
  // The picture is taken before the keys are sent, because the answer closes the picker.
  if (shot != nullptr) session_.screen().screen_picture().save_png(*shot);
  if (!session_.screen().type(picker, keys)) return std::unexpected("the picker \"" + picker + "\" took no keys");
  // Returning only once the title is gone keeps a following call from finding this picker in its
  // own starting set.
  if (!eventually([&] { return !window_titles(display).contains(picker); }, kStateLimit)) {
    return std::unexpected("the picker \"" + picker + "\" stayed open");
  }
  return picker;
}

std::string ProgramUnderTest::said() {
  const auto text = driver_->execute("return document.body ? document.body.innerText : ''");
  // Keeps the last 4000 bytes, where the latest events are: a log of 10000 bytes is quoted from
  // byte 6000 on, after an ellipsis. The page's text is not shortened.
  const auto tail = [](std::string content) {
    return content.size() > 4000 ? "…" + content.substr(content.size() - 4000) : content;
  };
  // Whether the program still runs, and what its journal and crash log kept: a page that
  // went tells apart a program that ended from an engine page that did.
  const fs::path data = session_.data_folder();
  return "the page says: " + (text ? to_json_text(*text) : text.error()) +
         "\nthe program: " + (pid() ? "running" : "not running") + "\nthe program's log ends:\n" +
         tail(read_text(log_)) + "\nits journal ends:\n" + tail(read_text(data / "dudadu-diagnostics.jsonl")) +
         "\nits crash log:\n" + tail(read_text(data / "dudadu-crash.log"));
}

std::optional<pid_t> ProgramUnderTest::pid() const { return driver_->program_pid(); }

// Linux lists each thread of a process as a folder under its task directory, with the name in
// comm, cut to 15 bytes. Without a process, or when its directory cannot be opened, the list is
// empty.
std::vector<std::string> ProgramUnderTest::threads() const {
  std::vector<std::string> names;
  const auto process = pid();
  if (!process) return names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(*process) / "task", error)) {
    std::string name = read_text(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// A program that was never started counts as ended. False means either that the close request
// failed or that the program was still there at the limit.
bool ProgramUnderTest::quit() {
  if (!driver_->started()) return true;
  if (!session_.screen().request_close(main_window_title)) return false;
  return driver_->wait_until_gone(kStateLimit);
}

// Goes over the signals twice: the first pass keeps them short so that their order can be read at
// a glance, the second adds the long descriptions below.
std::string relay_summary(const test::RemoteRoutes& remote) {
  std::string summary = "leases:";
  for (const auto& lease : remote.leases()) summary += " " + lease.role + " " + lease.connection_id + ";";
  summary += "\nsignals:";
  for (const auto& signal : remote.signals()) {
    summary += " " + signal.from + " " + signal.kind + " " + signal.connection_id;
    if (!signal.candidate.empty()) summary += " [" + signal.candidate + "]";
    if (signal.dropped) summary += " (dropped)";
    summary += ";";
  }
  for (const auto& signal : remote.signals()) {
    if (!signal.description.empty()) summary += "\n" + signal.from + " " + signal.kind + ": " + signal.description;
  }
  return summary;
}

// "queue0:src" is one, "velmo-blocking" is not.
bool streaming_thread(const std::string& name) { return name.find(':') != std::string::npos; }

// Names are compared whole: "velmo", "velmo-blocking" and "queue0:src" count as 2. The pool's name
// has 14 characters, so it survives the system's limit of 15; a longer one would be cut and no
// longer match.
std::size_t media_threads(const std::vector<std::string>& names) {
  // The program's blocking pool grows with the calls a share makes and keeps its threads;
  // they are the program's own, not the share's.
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& name) { return name != "velmo-blocking"; }));
}

ChromiumTechnician::ChromiumTechnician(DesktopSession& session, const std::string& origin, const Json& layout,
                                       Walk walk)
    : work_(session.root() / "technician"), log_(session.root() / "technician.log") {
  // Created before the launch, since the console receives this path and request writes into it.
  fs::create_directories(work_);
  const fs::path rtc = VELMO_RTC_DIR;
  // The settings are NAME=value pairs that env puts in the console's environment. It takes the
  // first argument without an equals sign as the command, so Node and its script must stay last.
  const std::vector<std::string> arguments{"RTC_WEB=" + std::string(VELMO_WEB_DIR),
                                           "RTC_ORIGIN=" + origin,
                                           "RTC_CA=" + (fs::path(VELMO_TEST_PKI_DIR) / "ca.pem").string(),
                                           "RTC_WORK=" + work_.string(),
                                           "RTC_SHOTS=" + rtc_shots.string(),
                                           "RTC_LAYOUT=" + to_json_text(layout),
                                           "RTC_BENCH_SECONDS=" + std::to_string(walk.bench_seconds),
                                           "RTC_STATIC_SECONDS=" + std::to_string(walk.static_seconds),
                                           std::string("RTC_GUIDE=") + (walk.guide ? "1" : "0"),
                                           std::string("RTC_CONTROL=") + (walk.control ? "1" : "0"),
                                           VELMO_NODE,
                                           (rtc / "chromium_technician.mjs").string()};
  child_ = session.launch_executable("/usr/bin/env", arguments, "technician.log");
}

std::string ChromiumTechnician::output() const { return read_text(log_); }

// Reads the whole log again on each attempt, so a step printed before the call is found at once.
// Lines count in order: an error printed before the step fails the wait, one printed after it does
// not.
std::expected<Json, std::string> ChromiumTechnician::wait_step(const std::string& step,
                                                               std::chrono::milliseconds limit) {
  std::optional<Json> found;
  std::string failure;
  eventually(
      [&] {
        std::stringstream lines(read_text(log_));
        for (std::string line; std::getline(lines, line);) {
          auto report = parse_json_strict(line);
          // Other output is passed over, as is a last line still being written, which is read
          // again on the next attempt.
          if (!report || !report->is_object()) continue;
          if (report->contains("error")) {
            failure = "the console failed: " + (*report)["error"].dump();
            return true;
          }
          if (report->value("step", "") == step) {
            found = *report;
            return true;
          }
        }
        // Checked after the lines, so a step already in the log counts even when the console has
        // ended since.
        if (!child_->running()) {
          failure = "the console ended before \"" + step + "\"";
          return true;
        }
        return false;
      },
      limit);
  // The outcome is read from these two values: when both are empty, the limit passed without the
  // step.
  if (found) return *found;
  if (failure.empty()) failure = "no \"" + step + "\" from the console";
  return std::unexpected(failure + "\n" + output());
}

// The request is a file named after it in the work folder. The stream is a temporary, so the file
// is written and closed when the statement ends.
void ChromiumTechnician::request(const std::string& what) { std::ofstream(work_ / what) << "1\n"; }

}  // namespace velmo::e2e
