/*
 * Builds a complete App around fakes and sends commands through core::dispatch_command, turning
 * the callback-style answer into an Outcome that a test can inspect. The constructor places the
 * fakes and the runtime, then the managed states and the modules; the destructor stops the runtime
 * before the folder and the members go. Both call overloads end in the same wait, and answer adds
 * the expectation of exactly one reply.
 */
#include "core/dispatcher_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "core/crash_log.h"
#include "core/dispatcher.h"
#include "managed_states.h"
#include "modules.h"
#include "platform/disk_inventory.h"
#include "platform/paths.h"
#include "platform/system_probe.h"
#include "platform/url_opener.h"

namespace velmo::dispatcher_test {

void RecordingQuitHook::local_stop_and_exit(int exit_code) {
  // Guards the list so that a test can read the exit codes while another thread reports one.
  std::lock_guard lock(mutex_);
  codes_.push_back(exit_code);
}

std::vector<int> RecordingQuitHook::exit_codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

DispatcherFixture::DispatcherFixture() {
  // A named, writable string is needed because mkdtemp replaces the X characters in place.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-dispatch-XXXXXX").string();
  temp = mkdtemp(pattern.data());
  // The crash log goes under the test's own folder, never to a real $APPDATA.
  ::unsetenv("APPDATA");
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  core::install_crash_log_hook(paths);

  core::Runtime::Options options;
  // Two blocking threads are the least that lets two commands block at the same time, which the
  // parallel-call test depends on.
  options.workers = 2;
  options.blocking_threads = 2;
  runtime = std::make_shared<core::Runtime>(options);

  app.provide<Clock>(clock);
  app.provide<platform::Paths>(paths);
  app.provide<platform::SystemProbe>(probe);
  app.provide<platform::DiskInventory>(disks);
  app.provide<platform::UrlOpener>(opener);
  app.provide<core::QuitHook>(quit_hook);
  app.provide<core::Runtime>(runtime);
  velmo::place_managed_states(app);
  register_modules(app);
}

DispatcherFixture::~DispatcherFixture() {
  // Comes first so that no task still uses the App or the folder while they are torn down.
  runtime->stop();
  std::error_code ignored;
  // Gives the owner access again in case a test took it away, since removal would then fail. The
  // error_code overloads keep a failure from throwing out of the destructor.
  std::filesystem::permissions(temp, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(temp, ignored);
}

Outcome DispatcherFixture::call(const std::string& name, Json args) {
  return call(app.get<const core::CommandTable>().commands(), name, std::move(args));
}

Outcome DispatcherFixture::call(std::span<const core::CommandSpec> table, const std::string& name, Json args) {
  struct Shared {
    std::mutex mutex;
    std::promise<core::CommandAnswer> first;
    int answers = 0;
  };
  // Shared with the responder, because an answer later than the wait may arrive after this
  // function has returned.
  auto shared = std::make_shared<Shared>();
  auto future = shared->first.get_future();
  platform::CommandCall command{name, std::move(args), "main", [shared](core::CommandAnswer answer) {
                                  std::lock_guard lock(shared->mutex);
                                  // Only the first answer fills the promise, as a second set_value
                                  // would throw; later ones are just counted.
                                  if (shared->answers++ == 0) shared->first.set_value(std::move(answer));
                                }};
  Outcome outcome;
  outcome.handled = core::dispatch_command(app, table, std::move(command));
  // An unhandled call must not be answered at all; there is nothing to wait for.
  const auto wait = outcome.handled ? std::chrono::seconds(5) : std::chrono::seconds(0);
  if (future.wait_for(wait) == std::future_status::ready) outcome.answer = future.get();
  // A second answer would come right after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(outcome.handled ? 2 : 0));
  std::lock_guard lock(shared->mutex);
  outcome.answers = shared->answers;
  return outcome;
}

core::CommandAnswer DispatcherFixture::answer(const std::string& name, Json args) {
  const Outcome outcome = call(name, std::move(args));
  EXPECT_TRUE(outcome.handled) << name;
  EXPECT_EQ(outcome.answers, 1) << name;
  // Stands in for the missing answer, so the caller's comparison fails with readable text.
  if (!outcome.answer) return std::unexpected(std::string("<no answer>"));
  return *outcome.answer;
}

std::filesystem::path DispatcherFixture::data_folder() const {
  const auto folder = *paths->app_data_folder();
  std::filesystem::create_directories(folder);
  return folder;
}

std::string DispatcherFixture::crash_log() const {
  const auto path = core::crash_log_path(*paths);
  // A missing path or an unreadable file both come out as an empty string.
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string describe(const core::CommandAnswer& answer) {
  // The prefix keeps a text value apart from an error with the same words: the value ran gives
  // <value> "ran", the error just ran.
  if (answer) return "<value> " + to_json_text(*answer);
  return answer.error();
}

}  // namespace velmo::dispatcher_test
