/*
 * Gives end-to-end tests a private desktop to run a program in, and the means to watch and drive
 * it. DesktopSession makes a temporary tree, then starts an X server and a D-Bus daemon as
 * children, then a thread answering notification and status-item calls, and last its own X
 * connection. Programs are launched with an environment that points at these, so home, display and
 * bus all lie inside the session. Tests then find windows by title, send input through XTest, read
 * pixels back, and read what the service thread recorded under its mutex. Readiness is polled with
 * a limit throughout.
 */
#include "e2e/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fstream>
#include <set>
#include <stdexcept>

#include "support/end_with_test.h"

extern char** environ;

namespace velmo::e2e {
namespace fs = std::filesystem;

// The condition is tested before the clock, so a zero limit still tests it once, and the last test
// comes after the deadline. With a limit of 250 ms and a quick condition, tests fall at about 0,
// 100, 200 and 300 ms. A slow condition adds its own time, as it is not interrupted.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Blocks until no one else holds the lock for this port. Each opening has its own flock, so two
// turns exclude each other within one process as well as between processes. Close-on-exec keeps a
// launched program from inheriting the descriptor and holding the lock past the turn.
PortTurn::PortTurn(int port) {
  const std::string path = (fs::temp_directory_path() / ("velmo-port-" + std::to_string(port) + ".lock")).string();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) (void)flock(fd_, LOCK_EX);
}

// Closing the descriptor releases the lock. The file stays: if it were removed, one waiter could
// get the lock on the old file while a newcomer locks a new one of the same name.
PortTurn::~PortTurn() {
  if (fd_ >= 0) close(fd_);
}

// A file that is missing or cannot be opened reads as an empty string, which lets wait_for_line
// poll before its child has created the file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Guards x_connections: connections may be opened and closed on one thread while an error arrives
// on another.
std::mutex x_connections_mutex;
std::set<Display*> x_connections;         // opened by open_display
XErrorHandler x_other_handler = nullptr;  // the handler found before ours, for other connections

// Xlib's default handler ends the process on a protocol error. For our own connections the error
// is dropped instead, since a window can vanish between being listed and being asked about; the
// request then reports failure through its return value.
int x_error_handler(Display* display, XErrorEvent* event) {
  {
    // The lock is let go before the other handler is called, which would otherwise deadlock if it
    // opened or closed one of our displays.
    std::lock_guard hold(x_connections_mutex);
    if (x_connections.contains(display)) return 0;
  }
  return x_other_handler != nullptr ? x_other_handler(display, event) : 0;
}

}  // namespace

// The caller owns the connection and gives it back through close_display, not XCloseDisplay, so
// that its entry leaves the set too. Null means the display could not be opened.
Display* open_display(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return nullptr;
  std::lock_guard hold(x_connections_mutex);
  // Set again at each opening: a toolkit started since may have put its own in place.
  if (const XErrorHandler found = XSetErrorHandler(x_error_handler); found != x_error_handler) {
    // Our own handler is not stored here, or x_error_handler would forward to itself without end.
    x_other_handler = found;
  }
  x_connections.insert(display);
  return display;
}

void close_display(Display* display) {
  if (display == nullptr) return;
  {
    std::lock_guard hold(x_connections_mutex);
    // Once closed, the address may be given to a connection someone else opens, whose errors must
    // not be dropped as ours.
    x_connections.erase(display);
  }
  XCloseDisplay(display);
}

namespace {

// A copy, so that changes for a child leave the test process alone. It includes what
// process_desktop has put in the environment, which launch_executable then replaces with the
// session's own values.
std::vector<std::string> base_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

// Earlier entries are removed first, since a name listed twice would leave it to the reader which
// one counts. The equals sign belongs to the prefix: setting HOME does not touch an entry such as
// HOMEPAGE=x.
void set_variable(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment.push_back(prefix + value);
}

// Leaves the name unset, which programs can tell apart from a name set to nothing.
void drop_variable(std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
}

// Waits for a child that announces itself by writing a line to `file`; the limit only ends
// a child that never does (a busy machine takes seconds to start one).
std::string wait_for_line(const fs::path& file, Child& child, const char* what) {
  std::string line;
  const bool seen = eventually(
      [&] {
        const std::string text = read_text(file);
        // Only a finished line counts: a read that catches "9" of "99" and its newline must not be
        // taken for the whole answer.
        const std::size_t end = text.find('\n');
        // A child that has ended will write nothing more, so the wait stops early with the line
        // still empty.
        if (end == std::string::npos) return !child.running();
        line = text.substr(0, end);
        return true;
      },
      60s);
  // An empty line stands for two cases here: the child ended without announcing itself, or it
  // announced nothing.
  if (!seen || line.empty()) throw std::runtime_error(std::string(what) + " did not start");
  return line;
}

}  // namespace

// mkdtemp writes the name it chose over the six X characters, so the pattern holds the real path
// afterwards. The folder is open to its owner alone.
TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "velmo-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  root_ = pattern;
}

// Takes the overload that reports through an error code, as an exception leaving a destructor
// would end the process.
TempTree::~TempTree() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Returns once the program has been executed, or throws if it could not be. The first entry of
// argv is the program and must be present. Standard output and standard error both go to the
// output file.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const fs::path& output_file) {
  // Copied and turned into pointer arrays before the fork. Other threads may be running, and one
  // of them could hold the allocator's lock at the fork, so the child should not allocate. The
  // arrays point into these copies and end with a null, as exec requires.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
  for (std::string& a : args) argv_ptrs.push_back(a.data());
  for (std::string& e : env) env_ptrs.push_back(e.data());
  argv_ptrs.push_back(nullptr);
  env_ptrs.push_back(nullptr);

  // Forked rather than spawned: the child asks to end with the test before it runs the
  // program. A pipe closed by a successful exec carries the error of a failed one.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot start ") + args[0]);
  const std::string output = output_file.string();
  // Taken before the fork, because getpid() in the child would give the child's own number.
  const pid_t test_process = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(errno));
  }
  if (pid_ == 0) {
    test_support::end_with_test(test_process);
    // Its own process group: stop() ends the program's web engine helpers with it.
    setpgid(0, 0);
    // Opened for appending, so two launches with the same file name add to one log, and output and
    // errors do not overwrite each other.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
      // If the descriptor is already 1 or 2, closing it would shut the stream just set up.
      if (out > 2) close(out);
    }
    // Comes back only on failure. On success, close-on-exec shuts the report pipe and the parent
    // reads its end.
    execvpe(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    // Saved at once, before another call can change errno.
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    // Not exit(): that would run the exit handlers and flush the buffers copied from the test
    // process.
    _exit(127);
  }
  // The parent's own copy of the write end must go first, or the read below would never see the
  // end of the pipe.
  close(report[1]);
  int error = 0;
  // Waits for one of two things: nothing, when the exec succeeded, or the error number of one that
  // failed.
  const ssize_t got = read(report[0], &error, sizeof error);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    // Reaped here, as the destructor does not run for an object whose constructor throws.
    waitpid(pid_, nullptr, 0);
    status_ = 127;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
}

Child::~Child() { stop(); }

// Asks without waiting. The call that first sees the child's end also reaps it and stores the
// result in status_; later calls answer from there, since the process number may by then belong to
// another process.
bool Child::running() {
  if (status_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  // A signal reads as 128 + its number, as a shell shows it.
  if (done != pid_) {
    // waitpid could not report on the child, so its exit code is unknown. A stored value still
    // marks it as ended.
    status_ = -1;
  } else {
    // An exit with 3 gives 3; SIGTERM, number 15, gives 143, and SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return false;
}

// No value means only that the limit passed with the child still running; a child ended by a
// signal does give a value.
std::optional<int> Child::wait_for_exit(std::chrono::milliseconds limit) {
  if (!eventually([this] { return !running(); }, limit)) return std::nullopt;
  return status_;
}

// Can be called again, and does nothing once the child is known to have ended. The negative number
// below addresses the process group, which has the child's number because the child made itself
// its leader.
void Child::stop() {
  if (!running()) return;
  // The whole process group: the program's web engine helpers go with it.
  kill(-pid_, SIGTERM);
  // Three seconds to end in good order, then SIGKILL, which cannot be caught. The second wait is
  // also what reaps the killed child.
  if (!wait_for_exit(3s)) {
    kill(-pid_, SIGKILL);
    wait_for_exit(3s);
  }
}

// The shell opens descriptor 3 on the announce file, then exec puts the server in its place, so
// the Child's process number is the server's own. With -noreset the server keeps its state when
// its last client leaves, as happens between two programs of one test.
VirtualDisplay::VirtualDisplay(const fs::path& work) {
  const fs::path announce = work / "xvfb.display";
  // Xvfb writes the display number it picked to the descriptor given with -displayfd.
  const std::string script =
      "exec 3>'" + announce.string() + "'; exec Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset";
  server_ =
      std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", script}, base_environment(), work / "xvfb.log");
  // A line reading 99 gives the name ":99".
  name_ = ":" + wait_for_line(announce, *server_, "Xvfb");
}

// As with the display, exec and --nofork keep the daemon in the process that Child started, so
// stopping the Child ends the daemon and not just a shell.
SessionBus::SessionBus(const fs::path& work) {
  const fs::path announce = work / "bus.address";
  const std::string script =
      "exec dbus-daemon --session --nofork --nopidfile --print-address=3 3>'" + announce.string() + "'";
  daemon_ =
      std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", script}, base_environment(), work / "bus.log");
  address_ = wait_for_line(announce, *daemon_, "dbus-daemon");
}

namespace {

std::unique_ptr<ProcessDesktop>& process_desktop_slot() {
  static std::unique_ptr<ProcessDesktop> desktop;
  return desktop;
}

}  // namespace

// The environment variables keep naming the ended desktop until process_desktop is called again,
// which builds a new one and overwrites them.
void end_process_desktop() { process_desktop_slot().reset(); }

// For toolkit code running in the test process itself. Call it before the toolkit opens its
// display or bus, since the variables are read at that moment. The reference holds until
// end_process_desktop.
const ProcessDesktop& process_desktop() {
  auto& desktop = process_desktop_slot();
  if (!desktop) {
    desktop = std::make_unique<ProcessDesktop>();
    setenv("DISPLAY", desktop->display.name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", desktop->bus.address().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
  }
  return *desktop;
}

namespace {

// GDBus checks calls against this description and refuses those whose arguments do not match, so
// on_method can unpack its parameters without testing their types. The child numbers used there
// follow the argument order given here.
const char* const services_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer data);

// Answers the call after `delay`, on the stand-ins' own loop (which keeps serving others).
void answer_after(std::chrono::milliseconds delay, GDBusMethodInvocation* invocation, GVariant* value) {
  // Answering takes over the invocation's reference and a floating value, so neither is released
  // here.
  if (delay.count() <= 0) {
    g_dbus_method_invocation_return_value(invocation, value);
    return;
  }
  // Keeps a call and its answer until the timer fires. The value is held by a real reference, so
  // it can be released whether or not it was ever sent.
  struct Later {
    GDBusMethodInvocation* invocation;
    GVariant* value;
  };
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        g_dbus_method_invocation_return_value(later->invocation, later->value);
        // The answer has consumed the invocation, so clearing the pointer keeps the cleanup below
        // from releasing it twice.
        later->invocation = nullptr;
        return G_SOURCE_REMOVE;
      },
      new Later{invocation, value != nullptr ? g_variant_ref_sink(value) : nullptr},
      [](gpointer data) {
        // Runs when the source goes, whether it fired or not, so both cases are released here.
        auto* later = static_cast<Later*>(data);
        if (later->value != nullptr) g_variant_unref(later->value);
        // A call never answered (the stand-in ended first) lets its connection go.
        if (later->invocation != nullptr) g_object_unref(later->invocation);
        delete later;
      });
  // Handlers run on the service thread, where serve() made its own context the default. The
  // process-wide context would not be served by that thread's loop.
  g_source_attach(source, g_main_context_get_thread_default());
  // The context holds its own reference from here on.
  g_source_unref(source);
}

// Serves both interfaces, choosing by method name. Each branch must answer the invocation exactly
// once: without an answer the caller waits until its call times out, and a second would use a
// released object.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* services = static_cast<DesktopServices*>(data);
  const std::string name = method;
  if (std::string_view(interface) == "org.freedesktop.DBus.Properties" && name == "Get") {
    // Only the held-back watcher routes its properties here.
    const gchar* property = nullptr;
    // Get takes the interface name, then the property name, so child 1 is the property. The string
    // is borrowed from the parameters, not copied.
    g_variant_get_child(parameters, 1, "&s", &property);
    GVariant* value = on_property(connection, sender, path, interface, property, nullptr, data);
    answer_after(services->delays().watcher, invocation, g_variant_new("(v)", value));
  } else if (name == "Notify") {
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &title);
    g_variant_get_child(parameters, 4, "&s", &body);
    // Recorded before the answer, so with a delay set a test can see the notice while the program
    // still waits for its reply.
    services->add_notice({title, body});
    // Each notice gets the same number, 1.
    answer_after(services->delays().notify, invocation, g_variant_new("(u)", 1u));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "velmo", "1", "1.2"));
  } else if (name == "RegisterStatusNotifierItem") {
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    // The sender's unique bus name comes first, which tells apart two programs that register the
    // same path: for example ":1.7 /StatusNotifierItem".
    services->add_status_item(std::string(sender) + " " + item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    (void)interface;
    // Answers with no values, for calls such as CloseNotification that only need to succeed.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer data) {
  const std::string name = property;
  // True although no host is registered, so a program that asks first finds a status bar ready for
  // its item.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  std::vector<const gchar*> items;
  // A copy made under the lock. It has to live until the array below is turned into a variant,
  // because the pointers lead into its strings.
  const auto registered = static_cast<DesktopServices*>(data)->status_items();
  for (const std::string& item : registered) items.push_back(item.c_str());
  items.push_back(nullptr);
  return g_variant_new_strv(items.data(), -1);
}

bool own_name(GDBusConnection* connection, const char* name) {
  // Stand-ins made one after another on one bus: the previous owner's connection may
  // still be closing.
  return eventually(
      [&] {
        // Flag 4 asks the bus not to queue the request, so a taken name is refused at once and
        // asked for again. If queued, the name could arrive later and the next request would
        // answer 4, already owner, which the test for 1 would miss.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply == nullptr) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // 1 means this connection is now the name's primary owner.
        return result == 1;
      },
      30s);
}

}  // namespace

// Returns only when the names are owned, so a program launched afterwards finds the services
// there. A failure on the thread is thrown here, in the caller. The promise is shared because the
// thread may still be inside set_value when this constructor returns.
DesktopServices::DesktopServices(const std::string& bus_address, bool with_status_bar, StandInDelays delays)
    : delays_(delays) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> start = started->get_future();
  thread_ = std::thread([this, started, bus_address, with_status_bar] {
    serve(bus_address, with_status_bar);
    const bool run = ready_;
    started->set_value();
    if (run) g_main_loop_run(loop_);
  });
  start.wait();
  if (!ready_) {
    // The thread skips its loop when not ready, so this join is short. It is needed because
    // destroying a joinable std::thread ends the process, and no destructor runs after the throw.
    thread_.join();
    throw std::runtime_error("desktop stand-ins: " + error_);
  }
}

// Runs on the service thread before its loop starts. It reports through ready_ and error_, which
// the constructor reads after the promise has been set.
void DesktopServices::serve(const std::string& address, bool with_status_bar) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Must come before the objects are registered: GDBus calls their handlers in the context that is
  // the thread's default at registration.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    error_ = error != nullptr ? error->message : "no connection";
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(services_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // Without a property getter, GDBus hands property reads to on_method, which can hold
  // the answer back.
  static const GDBusInterfaceVTable held_back = {on_method, nullptr, nullptr, {}};
  // Each object is registered before its name is asked for, so whoever sees the name appear can
  // already call it.
  g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                    g_dbus_node_info_lookup_interface(node, "org.freedesktop.Notifications"), &vtable,
                                    this, nullptr, nullptr);
  bool owned = own_name(connection_, "org.freedesktop.Notifications");
  // Without a status bar the watcher's name gets no owner here, and a program finds the bus as on
  // a desktop that has none.
  if (with_status_bar) {
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                      g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierWatcher"),
                                      delays_.watcher.count() > 0 ? &held_back : &vtable, this, nullptr, nullptr);
    // Skipped if the first name was not obtained, which spares a second wait of up to 30 seconds.
    owned = owned && own_name(connection_, "org.kde.StatusNotifierWatcher");
  }
  // The registered objects keep their own references to the interface descriptions.
  g_dbus_node_info_unref(node);
  if (!owned) {
    error_ = "bus names not owned";
    return;
  }
  ready_ = true;
}

DesktopServices::~DesktopServices() {
  if (loop_ != nullptr) {
    // Quits from within the loop's own thread. A direct call could come before g_main_loop_run has
    // begun and be lost, while a posted one waits for the loop to pick it up.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // After the join no handler runs on the service thread, so the connection and the lists can be
  // taken down.
  if (thread_.joinable()) thread_.join();
  if (connection_ != nullptr) {
    // Closed here, not when its last reference goes: a call held back keeps one, and the
    // bus would go on giving this stand-in's names to it, not to the next stand-in.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

// Handlers add to the lists on the service thread while tests read them on their own, so both
// sides take the mutex and readers get a copy that later calls do not change.
std::vector<DesktopServices::Notice> DesktopServices::notices() const {
  std::lock_guard hold(mutex_);
  return notices_;
}

std::vector<std::string> DesktopServices::status_items() const {
  std::lock_guard hold(mutex_);
  return items_;
}

void DesktopServices::add_notice(Notice notice) {
  std::lock_guard hold(mutex_);
  notices_.push_back(std::move(notice));
}

void DesktopServices::add_status_item(std::string item) {
  std::lock_guard hold(mutex_);
  items_.push_back(std::move(item));
}

Screen::Screen(const std::string& display_name) {
  // Opened through open_display, so an X error on this connection does not end the test.
  display_ = open_display(display_name);
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display_name);
}

Screen::~Screen() { close_display(display_); }

// Prefers the UTF-8 title and falls back to the older WM_NAME. A window with neither gives an
// empty string.
std::string Screen::title_of(unsigned long window) {
  const Atom utf8_title = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8_string = XInternAtom(display_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length of 1024 counts 32-bit units, so up to 4096 bytes are read and a longer title is
  // cut. A property of another type comes back without its data, hence the checks on type and
  // format.
  if (XGetWindowProperty(display_, window, utf8_title, 0, 1024, False, utf8_string, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == utf8_string && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  // Also freed when the checks failed, since Xlib can allocate a buffer even for an empty value.
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Looks only at direct children of the root, which is where program windows are when no window
// manager puts frames around them. The title must match exactly. The list runs from the bottom of
// the stack upwards, so of two matches the lower one is returned; 0 means none.
unsigned long Screen::find(const std::string& title, bool viewable_only) {
  Window root = DefaultRootWindow(display_);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XSync(display_, False);
  if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    if (title_of(children[i]) != title) continue;
    XWindowAttributes attributes{};
    // The window went away after it was listed; the search goes on.
    if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
    // A hidden window of the same title does not end a search for a viewable one.
    if (!viewable_only || attributes.map_state == IsViewable) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool Screen::window_shown(const std::string& title) { return find(title, true) != 0; }

// Asks as a window manager does when its close button is pressed, and the program may decline.
// True means the request was sent, not that the window closed. Hidden windows are found too.
bool Screen::request_close(const std::string& title) {
  const Window window = find(title, false);
  if (window == 0) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  // Sends the buffered request now; otherwise it could sit there until a later call on this
  // connection.
  XFlush(display_);
  return true;
}

// Returns the picture untouched when the window is gone or the server refuses to read it, as it
// does for one that is unmapped or reaches beyond the screen.
Picture Screen::picture_of(unsigned long window) {
  Picture picture;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return picture;
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return picture;
  picture.width = image->width;
  picture.height = image->height;
  // Three bytes for each pixel: a full screen of 1400 by 900 takes 3,780,000. The cast comes first
  // so the product is not computed in int.
  picture.rgb.reserve(static_cast<std::size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      // Red is expected in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so 0xff8000 becomes
      // the bytes ff, 80, 00. This suits the 24-bit screen VirtualDisplay asks for.
      const unsigned long pixel = XGetPixel(image, x, y);
      picture.rgb.push_back(static_cast<char>((pixel >> 16) & 0xff));
      picture.rgb.push_back(static_cast<char>((pixel >> 8) & 0xff));
      picture.rgb.push_back(static_cast<char>(pixel & 0xff));
    }
  }
  XDestroyImage(image);
  return picture;
}

Picture Screen::window_picture(const std::string& title) {
  const Window window = find(title, true);
  return window == 0 ? Picture{} : picture_of(window);
}

// Each entry is one stroke, with keys held together joined by a plus sign and written as X keysym
// names. All are translated before anything is sent, so an unknown name returns false with no key
// pressed.
bool Screen::type(const std::string& title, const std::vector<std::string>& keys) {
  const Window window = find(title, true);
  if (window == 0) return false;
  std::vector<std::vector<KeyCode>> strokes;
  for (const std::string& key : keys) {
    std::vector<KeyCode> chord;
    for (std::size_t from = 0; from <= key.size();) {
      // In "Control_L+a" the sign is found at 9, giving "Control_L"; the next round starts at 10,
      // finds no further sign and takes "a" as the last name.
      const std::size_t plus = key.find('+', from + 1);
      const std::string name = key.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
      const KeySym sym = XStringToKeysym(name.c_str());
      // Only the physical key is looked up, not the shift it may need: "A" gives the same key as
      // "a", so a capital is written with "Shift_L+".
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
      if (code == 0) return false;
      chord.push_back(code);
      if (plus == std::string::npos) break;
      from = plus + 1;
    }
    strokes.push_back(std::move(chord));
  }
  // No window manager gives the focus here: the window takes it as a click would.
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  for (const auto& chord : strokes) {
    // Pressed in order and released in reverse, so a modifier encloses the key it applies to.
    // CurrentTime is 0, which here means no delay, while each release follows after 20 ms.
    for (const KeyCode code : chord) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    for (auto code = chord.rbegin(); code != chord.rend(); ++code) XTestFakeKeyEvent(display_, *code, False, 20);
    XSync(display_, False);
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

// Returns 0 when no viewable window has the title, and 1 for a window filled with a single colour.
// The result does not tell whether the PNG was written.
std::size_t Screen::window_colours(const std::string& title, const fs::path* png) {
  const Window window = find(title, true);
  if (window == 0) return 0;
  const Picture picture = picture_of(window);
  if (png != nullptr) picture.save_png(*png);
  return picture.colours();
}

// Takes x and y from the window's upper left corner. XTest moves the pointer in root coordinates,
// so a window at 200, 50 clicked at 10, 20 gets the pointer at 210, 70. The press goes to whatever
// lies on top at that point.
bool Screen::click(const std::string& title, int x, int y) {
  const Window window = find(title, true);
  if (window == 0) return false;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child)) {
    return false;
  }
  XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, CurrentTime);
  XSync(display_, False);
  // The toolkit takes a press that comes with the move for a drag: the pointer rests first.
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
  return true;
}

// Reading the root takes in the windows shown on it, including menus and popups that have no title
// to be found by.
Picture Screen::screen_picture() {
  XSync(display_, False);
  return picture_of(DefaultRootWindow(display_));
}

std::size_t Picture::colours() const {
  std::set<unsigned long> seen;
  for (std::size_t at = 0; at + 2 < rgb.size(); at += 3) {
    // Packs each pixel into one number. The cast to unsigned char matters where char is signed:
    // 0xff would read as -1 and spill into the other channels.
    seen.insert((static_cast<unsigned long>(static_cast<unsigned char>(rgb[at])) << 16) |
                (static_cast<unsigned long>(static_cast<unsigned char>(rgb[at + 1])) << 8) |
                static_cast<unsigned char>(rgb[at + 2]));
  }
  return seen.size();
}

// Compares each channel separately, limits included. Near 200, 100, 50 with a tolerance of 10, the
// pixel 210, 90, 50 counts and 211, 100, 50 does not.
std::size_t Picture::pixels_near(int red, int green, int blue, int tolerance) const {
  std::size_t count = 0;
  for (std::size_t at = 0; at + 2 < rgb.size(); at += 3) {
    count += std::abs(static_cast<unsigned char>(rgb[at]) - red) <= tolerance &&
             std::abs(static_cast<unsigned char>(rgb[at + 1]) - green) <= tolerance &&
             std::abs(static_cast<unsigned char>(rgb[at + 2]) - blue) <= tolerance;
  }
  return count;
}

bool Picture::save_png(const fs::path& png) const {
  if (width <= 0 || height <= 0) return false;
  // The pixbuf borrows the bytes of rgb rather than copying them, so it is released before this
  // method returns. Rows follow each other without padding, hence the stride of width * 3, and rgb
  // must hold that many bytes for each row.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgb.data()), GDK_COLORSPACE_RGB, FALSE,
                                               8, width, height, width * 3, nullptr, nullptr);
  std::error_code ignored;
  // A folder that cannot be made shows up as a failed save just below.
  fs::create_directories(png.parent_path(), ignored);
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  return saved;
}

// The order matters: the services need the bus address and the screen needs the display name. Each
// step throws if it fails, and the parts already built are then taken down.
DesktopSession::DesktopSession(bool with_status_bar, StandInDelays delays) {
  home_ = tree_.root() / "home";
  runtime_ = tree_.root() / "runtime";
  fs::create_directories(home_);
  // The runtime folder is kept to its owner alone, as the XDG rules require of XDG_RUNTIME_DIR.
  mkdir(runtime_.c_str(), 0700);
  display_ = std::make_unique<VirtualDisplay>(tree_.root());
  bus_ = std::make_unique<SessionBus>(tree_.root());
  services_ = std::make_unique<DesktopServices>(bus_->address(), with_status_bar, delays);
  screen_ = std::make_unique<Screen>(display_->name());
}

std::expected<void, std::string> DesktopSession::start_keyring() {
  // The daemon reads the login keyring's password from its standard input: an empty line
  // creates that keyring and unlocks it without a prompt.
  const fs::path password = tree_.root() / "keyring-password";
  // The temporary stream closes at the end of this statement, so the line is on file before the
  // shell opens it.
  std::ofstream(password) << "\n";
  // The path is passed as the shell's $0 rather than pasted into the script, so it needs no
  // quoting of its own.
  keyring_ = launch_executable(
      "/bin/sh",
      {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"", password.string()},
      "keyring.log");
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error != nullptr ? error->message : "no connection";
    g_clear_error(&error);
    return std::unexpected("the session bus: " + message);
  }
  const bool owned = eventually(
      [&] {
        // Asks the bus whether the name has an owner. A call to the service itself could make the
        // bus try to start one.
        GVariant* answer =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (answer == nullptr) return false;
        gboolean has_owner = FALSE;
        g_variant_get(answer, "(b)", &has_owner);
        g_variant_unref(answer);
        return has_owner == TRUE;
      },
      60s);
  g_object_unref(bus);
  // The daemon's own log goes into the message, since the session's tree is removed with the
  // session.
  if (!owned) return std::unexpected("gnome-keyring did not come up: " + read_text(tree_.root() / "keyring.log"));
  return {};
}

// Makes a small script the default program for four address schemes within this session's home.
// When the program opens a mailto address, the desktop entry passes it to the script as its first
// argument, and the script appends it as one line for opened_addresses to read. Call it before the
// program looks up its handler.
void DesktopSession::record_opened_addresses() {
  const fs::path recorder = tree_.root() / "open-address";
  {
    // The inner block closes the script before it can be run, since Linux refuses to execute a
    // file still open for writing.
    std::ofstream script(recorder);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (tree_.root() / "opened-addresses").string() << "'\n";
  }
  fs::permissions(recorder, fs::perms::owner_all);
  // These folders must agree with the XDG_DATA_HOME and XDG_CONFIG_HOME set in launch_executable,
  // or the entry would not be found.
  const fs::path applications = home_ / ".local" / "share" / "applications";
  fs::create_directories(applications);
  const std::string schemes =
      "x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/tel;";
  std::ofstream(applications / "velmo-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Ouvreur de test\nExec=" << recorder.string()
      << " %u\nNoDisplay=true\nMimeType=" << schemes << "\n";
  fs::create_directories(home_ / ".config");
  std::ofstream list(home_ / ".config" / "mimeapps.list");
  list << "[Default Applications]\n";
  // The entry's MimeType says what it can open, and this list makes it the default. The schemes in
  // both should stay the same.
  for (const char* scheme : {"https", "http", "mailto", "tel"}) {
    list << "x-scheme-handler/" << scheme << "=velmo-test-opener.desktop\n";
  }
}

// Gives the addresses in the order they were recorded, or an empty list when the file does not
// exist yet. The script runs on its own, so a test may have to poll.
std::vector<std::string> DesktopSession::opened_addresses() const {
  std::vector<std::string> lines;
  std::ifstream in(tree_.root() / "opened-addresses");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// xclip writes the text to its standard output, which Child sends to the file.
std::optional<std::string> DesktopSession::clipboard_text() {
  const fs::path out = tree_.root() / "clipboard.txt";
  std::error_code ignored;
  // Child appends to its output file, so text left from an earlier call would come before the new
  // one.
  fs::remove(out, ignored);
  auto xclip = launch_executable("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, "clipboard.txt");
  // An empty result, from a wait that ran out, differs from 0 too, so it also ends here; the
  // Child's destructor then stops xclip.
  if (xclip->wait_for_exit(30s) != 0) return std::nullopt;
  return read_text(out);
}

// Lies under the XDG_DATA_HOME given to launched programs. Only the path is worked out, so the
// folder may not exist yet.
fs::path DesktopSession::data_folder() const { return home_ / ".local" / "share" / "fr.velmo.dudadu"; }

// Keep the returned Child for as long as the program should run: its destructor stops the program.
std::unique_ptr<Child> DesktopSession::launch(const std::vector<std::string>& arguments, const std::string& log_name) {
  return launch_executable(VELMO_APP_EXECUTABLE, arguments, log_name);
}

std::unique_ptr<Child> DesktopSession::launch_executable(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& log_name) {
  // Starts from the test's own environment, so settings not replaced below still reach the
  // program. The session's values then take the place of any that would lead to the user's real
  // home, display or bus.
  std::vector<std::string> environment = base_environment();
  set_variable(environment, "HOME", home_.string());
  set_variable(environment, "XDG_CONFIG_HOME", (home_ / ".config").string());
  set_variable(environment, "XDG_DATA_HOME", (home_ / ".local" / "share").string());
  set_variable(environment, "XDG_CACHE_HOME", (home_ / ".cache").string());
  set_variable(environment, "XDG_RUNTIME_DIR", runtime_.string());
  set_variable(environment, "APPDATA", (tree_.root() / "appdata").string());
  set_variable(environment, "DISPLAY", display_->name());
  set_variable(environment, "DBUS_SESSION_BUS_ADDRESS", bus_->address());
  set_variable(environment, "GDK_BACKEND", "x11");
  set_variable(environment, "WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  // Removed so that a toolkit does not find the Wayland session the tests may have been started
  // from.
  drop_variable(environment, "WAYLAND_DISPLAY");
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The log lies in the session's tree, and a name used twice collects the output of both
  // programs.
  return std::make_unique<Child>(argv, environment, tree_.root() / log_name);
}

}  // namespace velmo::e2e
