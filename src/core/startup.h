// Start-up: the steps of the program's entry. `run` (in main.cpp, the composition root)
// installs the crash-log hook, reads the command line, registers the plugins in their
// fixed order, places the eleven managed states, builds the configuration on a thread
// with an 8 MiB stack, builds the application and hands the main thread to the event
// loop. It never returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/app_config.h"
#include "core/quit_hook.h"
#include "platform/autostart.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/self_update.h"
#include "platform/single_instance.h"
#include "platform/url_opener.h"

namespace velmo::core {

inline constexpr std::size_t configuration_stack_bytes = 8'388'608;
inline constexpr std::string_view autostart_app_name = "Velmo Dudadu";
inline constexpr std::string_view configuration_thread_failure = "unable to create thread with 8MiB stack";

// The value after the first "--relaunch-after", read as an unsigned 32-bit decimal number
// with an optional leading "+"; none when it is missing or does not read.
std::optional<std::uint32_t> parse_relaunch_after(const std::vector<std::string>& arguments);

// The launch-at-login settings: the name "Velmo Dudadu" and the single argument
// "--background".
platform::AutostartSettings autostart_settings();

// The platform plugins, in their registration order.
struct Plugins {
  std::shared_ptr<platform::SingleInstance> single_instance;
  std::shared_ptr<platform::Autostart> autostart;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::SelfUpdate> self_update;
  std::shared_ptr<platform::Process> process;
  std::shared_ptr<platform::UrlOpener> url_opener;
};

// Refused: the instance could not be claimed (another copy holds it but does not answer,
// or the claim could not be made); the reason is on the standard error and in the journal,
// and the caller ends, since two copies must never share one data folder.
enum class Launch { Run, HandedOver, Refused };

// Steps 2 to 5 of the start: after a relaunch, waits up to 5 s for the old process to end;
// claims the single instance (a later start hands its command line over and the caller
// ends), then places the plugins, the eleven managed states and the URL opener, in that
// order. The command line is placed as LaunchArguments. The states are the modules':
// `place_states` (the composition root's) places them.
Launch prepare_app(App& app, const std::vector<std::string>& arguments, Plugins plugins, void (*place_states)(App&));

// Builds the configuration on its own thread with an 8 MiB stack and waits for it. An
// error text when the thread cannot be created or the build panicked.
std::expected<std::shared_ptr<const AppConfig>, std::string> build_configuration_on_own_thread();

// The quit path of the menu and of the quit command: local stop, then the event loop is
// asked to end with the code (the process exits at once when there is no loop).
class ShellQuitHook final : public QuitHook {
 public:
  explicit ShellQuitHook(const App& app) : app_(app) {}
  void local_stop_and_exit(int exit_code) override;

 private:
  const App& app_;
};

}  // namespace velmo::core
