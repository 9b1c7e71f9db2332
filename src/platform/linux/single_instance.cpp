#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/json.h"
#include "platform/platform_texts.h"

namespace velmo::platform {
namespace {

constexpr std::size_t max_message_bytes = 64 * 1024;
constexpr auto hand_over_wait = std::chrono::seconds(5);
constexpr int io_timeout_ms = 2000;

const char* const lock_name = "instance.lock";
const char* const socket_name = "instance.sock";

std::string system_text(int code) { return std::strerror(code); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

void set_io_timeouts(int fd) {
  timeval limit{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads until the peer closes its side; nothing when the peer sends more than `cap`.
std::optional<std::string> read_until_end(int fd, std::size_t cap) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > cap) return std::nullopt;
  }
}

int connect_to(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::string(runtime_folder_not_created_prefix) + system_text(errno));
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0)
    return std::unexpected(std::string(runtime_folder_unreadable_prefix) + system_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(runtime_folder_incorrect_text));
  if (info.st_uid != getuid()) return std::unexpected(std::string(runtime_folder_foreign_text));
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(std::string(runtime_folder_too_open_prefix) + system_text(errno));
  }
  return {};
}

std::filesystem::path UnixSocketSingleInstance::default_folder(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0) {
      return std::filesystem::path(runtime) / std::string(name);
    }
  }
  return std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(getuid()));
}

std::string encode_hand_over(const std::vector<std::string>& arguments, const std::string& working_folder) {
  Json message = Json::object();
  message["arguments"] = arguments;
  message["workingFolder"] = working_folder;
  return to_json_text(message);
}

std::expected<std::pair<std::vector<std::string>, std::string>, std::string> decode_hand_over(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& message = *parsed;
  if (!message.is_object() || !message.contains("arguments") || !message.contains("workingFolder")) {
    return std::unexpected(std::string("not a hand-over object"));
  }
  const Json& arguments = message["arguments"];
  if (!arguments.is_array() || !message["workingFolder"].is_string()) {
    return std::unexpected(std::string("hand-over members of the wrong type"));
  }
  std::vector<std::string> result;
  for (const Json& argument : arguments) {
    if (!argument.is_string()) return std::unexpected(std::string("hand-over argument is not text"));
    result.push_back(argument.get<std::string>());
  }
  return std::pair{std::move(result), message["workingFolder"].get<std::string>()};
}

UnixSocketSingleInstance::UnixSocketSingleInstance(std::filesystem::path folder) : folder_(std::move(folder)) {}

UnixSocketSingleInstance::~UnixSocketSingleInstance() {
  if (listener_.joinable()) {
    const char stop = 'x';
    [[maybe_unused]] const ssize_t ignored = write(wake_pipe_[1], &stop, 1);
    listener_.join();
  }
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (listen_fd_ >= 0) unlink((folder_ / socket_name).c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::expected<InstanceClaim, std::string> UnixSocketSingleInstance::claim(const std::vector<std::string>& arguments,
                                                                          const std::string& working_folder,
                                                                          SecondInstanceCallback on_second_instance) {
  if (lock_fd_ >= 0) return InstanceClaim::Primary;
  if (auto ready = ensure_private_folder(folder_); !ready) return std::unexpected(ready.error());

  const std::filesystem::path lock_path = folder_ / lock_name;
  const std::filesystem::path socket_path = folder_ / socket_name;
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) return std::unexpected(std::string(instance_path_too_long_text));

  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(std::string(instance_lock_not_opened_prefix) + system_text(errno));

  if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // We are the running copy: whatever socket is there belongs to a copy that has ended.
    unlink(socket_path.c_str());
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd, 8) != 0 || pipe2(wake_pipe_, O_CLOEXEC) != 0) {
      const int code = errno;
      if (listen_fd >= 0) close(listen_fd);
      close(lock_fd);
      return std::unexpected(std::string(instance_not_announced_prefix) + system_text(code));
    }
    lock_fd_ = lock_fd;
    listen_fd_ = listen_fd;
    listener_ = std::thread([this, callback = std::move(on_second_instance)] { listen_loop(callback); });
    return InstanceClaim::Primary;
  }
  const int lock_error = errno;
  close(lock_fd);
  if (lock_error != EWOULDBLOCK)
    return std::unexpected(std::string(instance_lock_unavailable_prefix) + system_text(lock_error));

  // The running copy may hold the lock but not listen yet: try for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + hand_over_wait;
  int fd = -1;
  while ((fd = connect_to(socket_path)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return std::unexpected(instance_not_answering_text);
  set_io_timeouts(fd);
  const bool delivered = peer_is_this_user(fd) && write_all(fd, encode_hand_over(arguments, working_folder)) &&
                         shutdown(fd, SHUT_WR) == 0 && read_until_end(fd, 16).value_or("") == "ok";
  close(fd);
  if (!delivered) return std::unexpected(instance_not_answering_text);
  return InstanceClaim::HandedOver;
}

void UnixSocketSingleInstance::listen_loop(SecondInstanceCallback callback) {
  for (;;) {
    pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve_one(connection, callback);
  }
}

void UnixSocketSingleInstance::serve_one(int connection, const SecondInstanceCallback& callback) {
  set_io_timeouts(connection);
  // Only a process of this user may hand us a command line.
  if (!peer_is_this_user(connection)) {
    close(connection);
    return;
  }
  const auto text = read_until_end(connection, max_message_bytes);
  auto message = text ? decode_hand_over(*text) : std::unexpected(std::string("unreadable"));
  if (message) write_all(connection, "ok");
  close(connection);
  if (message && callback) callback(std::move(message->first), std::move(message->second));
}

}  // namespace velmo::platform
