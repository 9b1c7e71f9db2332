#include "platform/linux/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/failure.h"
#include "platform/platform_texts.h"

extern char** environ;

namespace velmo::platform {
namespace {

std::vector<char*> argument_vector(std::vector<std::string>& texts) {
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

bool process_has_ended(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A process that has ended but was not reaped by its parent still answers kill().
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

LinuxProcess::LinuxProcess(std::vector<std::string> command_line) : command_line_(std::move(command_line)) {}

std::uint32_t LinuxProcess::current_pid() const { return static_cast<std::uint32_t>(getpid()); }

std::optional<std::filesystem::path> LinuxProcess::current_executable() const {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::expected<void, std::string> LinuxProcess::spawn_detached(const std::filesystem::path& executable,
                                                              const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{executable.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argument_vector(texts);

  // The child starts with every signal at its default and none blocked, whatever the
  // threads of this process had set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The copy keeps only the standard streams: the sockets, locks and files of this process
  // (the single-instance socket among them) must not stay open in it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  const int result = posix_spawn(&child, texts.front().c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return Failure(std::string(program_not_started_prefix) + std::strerror(result));
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return {};
}

bool LinuxProcess::wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (process_has_ended(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void LinuxProcess::exit(int code) {
  // Straight to the system: other threads may still run (or hang), and running the
  // program's destructors under them would be the unsafe part of ending.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::expected<void, std::string> LinuxProcess::restart() {
  std::vector<std::string> texts = command_line_;
  if (texts.empty()) texts.push_back("/proc/self/exe");
  std::vector<char*> argv = argument_vector(texts);
  std::fflush(nullptr);
  // The same holds for a restart in place; should the exec fail, the descriptors stay
  // usable here, only marked to close at the next exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv("/proc/self/exe", argv.data());
  return Failure(std::string(restart_impossible_prefix) + std::strerror(errno));
}

}  // namespace velmo::platform
