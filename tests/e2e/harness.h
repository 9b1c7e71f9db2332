// What the tests of the real program need around it: a virtual display (Xvfb), a private
// session bus (dbus-daemon) with stand-ins for the desktop's status-bar watcher and
// notification service, a throw-away home, the program itself as a child process, and a
// look at its windows through X11.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _XDisplay Display;

namespace velmo::e2e {

using namespace std::chrono_literals;

// The limit of a wait for a state (a window shown, a page's text or answer, a process's end,
// a step of the technician): it only ends a wait that will never be met, far above what a
// busy machine takes. Checks of how soon something happens keep their own figures.
inline constexpr std::chrono::seconds kStateLimit{90};

// The main window's title, as the desktop's window list shows it.
inline constexpr const char* main_window_title = "Mon Velmo";

// Polls `done` every 100 ms until it is true or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

std::string read_text(const std::filesystem::path& path);

// A connection to the X display `name`, null when it cannot be opened. An X error on it (a
// window listed a moment ago and gone since) fails the call that met it, which says so by
// its result, instead of ending the process as Xlib's own handler does. Errors on other
// connections (a toolkit's) still go to the handler that was there before.
Display* open_display(const std::string& name);
void close_display(Display* display);

// The built-in origin names one fixed port: the suites that serve it take turns, each
// holding this lock on a file named after the port while its provider listens.
class PortTurn {
 public:
  explicit PortTurn(int port);
  ~PortTurn();
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;

 private:
  int fd_ = -1;
};

class TempTree {
 public:
  TempTree();
  ~TempTree();
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A child process with its own environment; killed at the end unless it ended first.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::filesystem::path& output_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it ended within `limit` (-1 for a signal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& work);
  std::string name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& work);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// The display and session bus of this test process, for the suites that run GTK here.
// GTK and GLib's session-bus connection stay bound to the first display and bus they
// meet, so a suite that made its own and ended them would leave GTK on a dead display for
// the next. Made at first use (DISPLAY, DBUS_SESSION_BUS_ADDRESS and GDK_BACKEND then name
// them). end_process_desktop ends them, after the last test of the process.
struct ProcessDesktop {
  TempTree tree;
  VirtualDisplay display{tree.root()};
  SessionBus bus{tree.root()};
};
const ProcessDesktop& process_desktop();
void end_process_desktop();

// How long the stand-ins hold back their answers (0: at once), to play a desktop whose
// services hang.
struct StandInDelays {
  std::chrono::milliseconds notify{0};   // the answer to each Notify (the notice is recorded at once)
  std::chrono::milliseconds watcher{0};  // the watcher's properties
};

// Stand-ins on the session bus: org.freedesktop.Notifications (records each notice) and,
// when asked, org.kde.StatusNotifierWatcher with a registered host (records each item).
class DesktopServices {
 public:
  DesktopServices(const std::string& bus_address, bool with_status_bar, StandInDelays delays = {});
  ~DesktopServices();

  struct Notice {
    std::string title;
    std::string body;
  };
  std::vector<Notice> notices() const;
  std::vector<std::string> status_items() const;

  // Called by the bus handlers.
  void add_notice(Notice notice);
  void add_status_item(std::string item);
  const StandInDelays& delays() const { return delays_; }

 private:
  void serve(const std::string& address, bool with_status_bar);

  StandInDelays delays_;
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
  std::vector<std::string> items_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool ready_ = false;
  std::string error_;
};

// What the display shows of a window or of the whole screen, as 8-bit RGB rows.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;

  std::size_t colours() const;
  // The pixels whose every channel lies within `tolerance` of (red, green, blue).
  std::size_t pixels_near(int red, int green, int blue, int tolerance) const;
  bool save_png(const std::filesystem::path& png) const;
};

// The top-level windows of the display, looked up by title (the UTF-8 title the toolkit
// sets, or the legacy name when there is none).
class Screen {
 public:
  explicit Screen(const std::string& display_name);
  ~Screen();

  // True when a window with this title is mapped and viewable.
  bool window_shown(const std::string& title);
  // Asks the window to close, as a window manager's close button does.
  bool request_close(const std::string& title);
  // Distinct colours in the window's image; written as PNG to `png` when given.
  std::size_t window_colours(const std::string& title, const std::filesystem::path* png = nullptr);
  // The whole screen as it is seen, every window over the ones below.
  Picture screen_picture();
  // The window's image; empty when no window with this title is shown.
  Picture window_picture(const std::string& title);
  // A user's hand, through the XTest extension: the pointer moves to (x, y) of the window
  // and its first button clicks there; false without such a window.
  bool click(const std::string& title, int x, int y);
  // The window takes the keyboard focus and the keys are typed one after the other, each
  // a key name ("f", "Return") or a chord ("Control_L+k"); false without such a window or
  // with a name the keyboard has no key for.
  bool type(const std::string& title, const std::vector<std::string>& keys);

 private:
  unsigned long find(const std::string& title, bool viewable_only);
  std::string title_of(unsigned long window);
  Picture picture_of(unsigned long window);
  Display* display_ = nullptr;
};

// One session for the program: display, bus, desktop stand-ins and a fresh home.
class DesktopSession {
 public:
  explicit DesktopSession(bool with_status_bar, StandInDelays delays = {});

  std::unique_ptr<Child> launch(const std::vector<std::string>& arguments, const std::string& log_name);
  // Another program in the same session, with the environment the program gets.
  std::unique_ptr<Child> launch_executable(const std::string& executable, const std::vector<std::string>& arguments,
                                           const std::string& log_name);
  // A Secret Service of the session's own (gnome-keyring, its login keyring unlocked with an
  // empty password), for the program's key store; false, with the reason, when it did not
  // come up on the bus.
  std::expected<void, std::string> start_keyring();
  // The desktop's default application for web, mail and telephone addresses becomes a
  // stand-in that writes each address it is given as a line of a file, so a test reads what
  // the program handed to the system (and no browser starts).
  void record_opened_addresses();
  std::vector<std::string> opened_addresses() const;
  // The text of the display's clipboard as another program reads it (xclip), or nothing
  // when no one holds it.
  std::optional<std::string> clipboard_text();
  DesktopServices& services() { return *services_; }
  Screen& screen() { return *screen_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_folder() const;

 private:
  TempTree tree_;

 public:
  const std::filesystem::path& root() const { return tree_.root(); }

 private:
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<DesktopServices> services_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<Child> keyring_;
};

}  // namespace velmo::e2e
