// A stand-in for the program in the end-to-end installation test: it is the executable
// that the release script packs, and the one that runs from the installation folder.
//   update-child check-and-install --origin O --key K --data D --out F --installs V
//     checks the feed at O (key K), installs the ready update (of version V) into the folder
//     it runs from through the page's command and restarts from it as "restarted --data D
//     --out F --version V"; the command answers only when that fails, and the status it
//     left follows.
//   update-child restarted --data D --out F --version V
//     runs as version V, reads the relaunch record in D and writes what a restarted program
//     posts to F.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/app.h"
#include "managed_states.h"
#include "core/runtime.h"
#include "platform/fake/fixed_paths.h"
#include "platform/linux/self_update.h"
#include "updates/relaunch_record.h"
#include "updates/update_channel.h"
#include "updates/update_check.h"
#include "updates/update_install.h"
#include "updates/update_snapshot.h"
#include "updates/updates_commands.h"

namespace {

using namespace velmo;

std::map<std::string, std::string> options_of(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return options;
}

void say(const std::string& out, const std::string& line) { std::ofstream(out, std::ios::app) << line << "\n"; }

int check_and_install(std::map<std::string, std::string> options) {
  const std::string out = options["--out"];
  core::App app;
  auto runtime = std::make_shared<core::Runtime>();
  app.provide<core::Runtime>(runtime);
  app.provide<platform::Paths>(std::make_shared<platform::FixedPaths>(options["--data"]));
  velmo::place_managed_states(app);
  updates::UpdateChannel channel = updates::built_in_channel();
  channel.origin = options["--origin"];
  app.provide<const updates::UpdateChannel>(std::make_shared<const updates::UpdateChannel>(channel));

  platform::LinuxSelfUpdateSettings settings;
  settings.public_key = options["--key"];
  settings.install_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The restarted copy stands in for the release it was installed from.
  settings.restart_arguments = {"restarted", "--data",    options["--data"],    "--out",
                                out,         "--version", options["--installs"]};
  app.provide<platform::SelfUpdate>(std::make_shared<platform::LinuxSelfUpdate>(settings));

  // What the runtime still runs once an answer is in (the command's coroutine ending, the
  // installation's thread, a journal write) ends before anything it uses goes: the App and
  // the promises below are destroyed on the way out.
  const auto finish = [&runtime](int code) {
    runtime->stop();
    return code;
  };
  std::promise<std::string> status;
  asio::co_spawn(
      runtime->executor(),
      [&]() -> asio::awaitable<void> {
        auto snapshot = co_await updates::check_for_update(app);
        status.set_value(snapshot ? snapshot->status + " " + snapshot->error.value_or("") : snapshot.error());
      },
      asio::detached);
  auto checked = status.get_future();
  if (checked.wait_for(std::chrono::seconds(200)) != std::future_status::ready) return finish(4);
  say(out, "checked " + checked.get());
  std::promise<std::string> installed;
  asio::co_spawn(
      runtime->executor(),
      [&]() -> asio::awaitable<void> {
        const Json no_arguments = Json::object();
        const core::CommandContext context{app, "dudadu_update_install", no_arguments, "main"};
        auto answer = co_await updates::dudadu_update_install(context);
        installed.set_value(answer ? "answered " + to_json_text(*answer) : answer.error());
      },
      asio::detached);
  auto answer = installed.get_future();
  if (answer.wait_for(std::chrono::seconds(200)) != std::future_status::ready) return finish(4);
  say(out, "not restarted: " + answer.get());
  if (auto snapshot = updates::update_snapshot(app))
    say(out, "status " + snapshot->status + " " + snapshot->error.value_or(""));
  return finish(3);
}

int restarted(std::map<std::string, std::string> options) {
  const std::string out = options["--out"];
  core::App app;
  app.provide<platform::Paths>(std::make_shared<platform::FixedPaths>(options["--data"]));
  velmo::place_managed_states(app);
  updates::UpdateChannel channel = updates::built_in_channel();
  channel.running_version = options["--version"];
  app.provide<const updates::UpdateChannel>(std::make_shared<const updates::UpdateChannel>(channel));
  say(out, "restarted pid " + std::to_string(getpid()));
  updates::post_update_installed_notice(app, [&](const updates::UpdateNotice& notice) {
    say(out, "notice " + notice.key + "|" + notice.title + "|" + notice.message);
  });
  say(out, std::string("hidden ") + (updates::relaunch_record_says_hidden(app) ? "1" : "0"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "check-and-install") return check_and_install(options_of(argc, argv));
  if (mode == "restarted") return restarted(options_of(argc, argv));
  return 2;
}
