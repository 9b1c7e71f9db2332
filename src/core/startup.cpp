#include "core/startup.h"

#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <source_location>

#include "common/failure.h"
#include "common/text.h"
#include "core/assets.h"
#include "core/crash_log.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "core/main_window.h"
#include "core/handoffs.h"
#include "platform/main_thread.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

using namespace std::chrono_literals;

// How long a relaunched copy waits for the copy it replaces to end before it claims the
// single instance; otherwise it would hand itself over to the frozen copy and end.
constexpr auto relaunch_wait = 5s;

std::string working_folder() {
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

struct ConfigurationJob {
  std::shared_ptr<const AppConfig> config;
  bool panicked = false;
};

void* build_configuration(void* data) {
  auto* job = static_cast<ConfigurationJob*>(data);
  set_current_thread_label("velmo-config");
  try {
    job->config = std::make_shared<const AppConfig>(build_app_config(embedded_assets()));
  } catch (...) {
    report_current_exception(std::source_location::current());
    job->panicked = true;
  }
  return nullptr;
}

// Says why this copy does not run, on the standard error and in the journal (the journal's
// state is placed for that alone: nothing else of this copy runs).
void refuse_second_copy(App& app, const std::string& reason) {
  const bool silent = reason == platform::instance_not_answering_text;
  if (silent) {
    std::cerr << reason << std::endl;
  } else {
    std::cerr << single_instance_unavailable_text << reason << std::endl;
  }
  if (app.find<Diagnostics>() == nullptr) app.provide(std::make_shared<Diagnostics>());
  record_diagnostic(app, "SINGLE_INSTANCE", silent ? "NOT_ANSWERING" : "UNAVAILABLE");
}

}  // namespace

std::optional<std::uint32_t> parse_relaunch_after(const std::vector<std::string>& arguments) {
  const auto flag = std::ranges::find(arguments, "--relaunch-after");
  if (flag == arguments.end() || std::next(flag) == arguments.end()) return std::nullopt;
  return parse_unsigned_decimal32(*std::next(flag));
}

platform::AutostartSettings autostart_settings() { return {std::string(autostart_app_name), {"--background"}}; }

Launch prepare_app(App& app, const std::vector<std::string>& arguments, Plugins plugins, void (*place_states)(App&)) {
  // With its progress before the claim: a second launch may come as soon as the instance
  // is ours, before set-up has run.
  app.provide<LaunchArguments>(
      std::make_shared<LaunchArguments>(LaunchArguments{arguments, std::make_shared<StartupProgress>()}));

  if (const auto old_process = parse_relaunch_after(arguments)) {
    plugins.process->wait_for_exit(*old_process, relaunch_wait);
  }

  auto claimed = plugins.single_instance->claim(
      arguments, working_folder(),
      [&app](std::vector<std::string> others, std::string folder) { on_second_instance(app, others, folder); });
  if (claimed && *claimed == platform::InstanceClaim::HandedOver) return Launch::HandedOver;
  if (!claimed) {
    refuse_second_copy(app, claimed.error());
    return Launch::Refused;
  }

  app.provide<platform::SingleInstance>(std::move(plugins.single_instance));
  app.provide<platform::Autostart>(std::move(plugins.autostart));
  app.provide<platform::Notifier>(std::move(plugins.notifier));
  app.provide<platform::SelfUpdate>(std::move(plugins.self_update));
  app.provide<platform::Process>(std::move(plugins.process));
  place_states(app);
  app.provide<platform::UrlOpener>(std::move(plugins.url_opener));
  return Launch::Run;
}

std::expected<std::shared_ptr<const AppConfig>, std::string> build_configuration_on_own_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, configuration_stack_bytes);
  ConfigurationJob job;
  pthread_t thread{};
  const int created = pthread_create(&thread, &attributes, build_configuration, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    return Failure(std::string(configuration_thread_failure) + ": " + std::strerror(created));
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.config) {
    return Failure("the generated application configuration panicked during its creation");
  }
  return job.config;
}

void ShellQuitHook::local_stop_and_exit(int exit_code) {
  handoffs(app_).stop_local_session_on_quit(app_);
  if (auto* host = app_.find<platform::WebViewHost>()) return host->quit(exit_code);
  app_.get<platform::Process>().exit(exit_code);
}

}  // namespace velmo::core
