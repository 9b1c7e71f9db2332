/*
 * Lets one copy of the program run per lock folder and passes the command line of a later start to
 * it over a Unix socket. A lock on a file decides who is first: claim makes its holder the running
 * copy, which writes its socket's path into that file and serves the socket from its own thread. A
 * start that does not get the lock reads the path, sends its arguments and working folder as JSON
 * and waits for "ok". The lock lasts as long as the object, which must therefore live as long as
 * the running copy does. The callback runs on the listener thread.
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/json.h"
#include "platform/linux/poll_deadline.h"
#include "platform/platform_texts.h"

namespace velmo::platform {
namespace {

// A longer message makes the listener drop the connection without an "ok".
constexpr std::size_t max_message_bytes = 64 * 1024;
constexpr auto hand_over_wait = std::chrono::seconds(5);
// Used on both sides with different meaning: for the sender it limits each single send or receive,
// for the listener the whole time a client may take.
constexpr int io_timeout_ms = 2000;
// Connections served at once; more wait in the listen queue until one ends.
constexpr std::size_t max_open_connections = 16;
constexpr std::size_t max_lock_text_bytes = 4096;

const char* const lock_name = "instance.lock";
const char* const socket_name = "instance.sock";

std::string system_text(int code) { return std::strerror(code); }

// On Linux sun_path holds 108 bytes including the closing zero, so a path of 107 bytes fits and
// one of 108 is refused. It is refused rather than cut because a shortened path would name a
// different socket.
bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The kernel supplies these credentials, the peer cannot choose them. Both sides ask: the listener
// before it reads a command line, the sender before it gives one away. A failed query counts as a
// stranger.
bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

void set_io_timeouts(int fd) {
  // Splits milliseconds into seconds and microseconds: 2000 gives 2 and 0, 2500 would give 2 and
  // 500000.
  timeval limit{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE would end
    // the process by default. send may take part of the bytes, so the rest goes round again. A
    // timeout or a full non-blocking socket counts as failure.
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
    // A receive timeout set by set_io_timeouts ends up here as well, so a silent peer cannot hold
    // the caller for ever.
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > cap) return std::nullopt;
  }
}

// Returns a descriptor the caller has to close, or -1 for every kind of failure, which hand_over
// takes as a reason to try again.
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

// The runtime folder is used only if it is an absolute path to a folder of this user closed to
// everyone else: mode 0700 passes, 0750 leaves 050 under the mask and does not. Otherwise the
// user's number in the name keeps users apart in /tmp, as in "name-1000". Nothing is created here.
std::filesystem::path UnixSocketSingleInstance::default_folder(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0) {
      return std::filesystem::path(runtime) / std::string(name);
    }
  }
  return std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(getuid()));
}

// The member names are the form shared with decode_hand_over, which ignores additional members but
// refuses the message if one of these two is missing.
std::string encode_hand_over(const std::vector<std::string>& arguments, const std::string& working_folder) {
  Json message = Json::object();
  message["arguments"] = arguments;
  message["workingFolder"] = working_folder;
  return to_json_text(message);
}

// All or nothing: a single argument that is not text refuses the whole message, so the callback
// does not see a shortened command line. An empty list of arguments is valid.
std::expected<std::pair<std::vector<std::string>, std::string>, std::string> decode_hand_over(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& message = *parsed;
  if (!message.is_object() || !message.contains("arguments") || !message.contains("workingFolder")) {
    return Failure("not a hand-over object");
  }
  const Json& arguments = message["arguments"];
  if (!arguments.is_array() || !message["workingFolder"].is_string()) {
    return Failure("hand-over members of the wrong type");
  }
  std::vector<std::string> result;
  for (const Json& argument : arguments) {
    if (!argument.is_string()) return Failure("hand-over argument is not text");
    result.push_back(argument.get<std::string>());
  }
  return std::pair{std::move(result), message["workingFolder"].get<std::string>()};
}

// The newline marks the text as complete, which read_lock_file_text relies on.
std::string lock_file_text(const std::filesystem::path& socket_path) { return socket_path.string() + "\n"; }

// The file may be read while the running copy is still writing it. An empty text, or "/run/a/inst"
// without its newline, gives nothing, and the reader tries again. A zero byte is refused because
// it would end the path early in the socket address.
std::optional<std::filesystem::path> read_lock_file_text(std::string_view text) {
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (text.front() != '/' || text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(std::string(text));
}

UnixSocketSingleInstance::UnixSocketSingleInstance(std::filesystem::path lock_folder,
                                                   std::filesystem::path socket_folder)
    : lock_folder_(std::move(lock_folder)), socket_folder_(std::move(socket_folder)) {}

// The copy has to be made before the move. Members are initialised in the order of their
// declaration, so lock_folder_ must be declared before socket_folder_.
UnixSocketSingleInstance::UnixSocketSingleInstance(std::filesystem::path folder)
    : lock_folder_(folder), socket_folder_(std::move(folder)) {}

// The order matters. The thread is woken and joined first because it still uses the descriptors.
// The lock goes last: were it released before the unlink, a new copy could have bound its socket
// at the same path and would lose it. The callback must not destroy this object, since the
// listener thread would then join itself.
UnixSocketSingleInstance::~UnixSocketSingleInstance() {
  if (listener_.joinable()) {
    const char stop = 'x';
    [[maybe_unused]] const ssize_t ignored = write(wake_pipe_[1], &stop, 1);
    listener_.join();
  }
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (listen_fd_ >= 0) unlink(socket_path_.c_str());
  // rmdir removes only an empty folder, so it has to follow the unlink of the socket inside.
  if (!fallback_folder_.empty()) rmdir(fallback_folder_.c_str());
  if (lock_fd_ >= 0) {
    // The path written there is no one's any more.
    [[maybe_unused]] const int cut = ftruncate(lock_fd_, 0);
    // Closing releases the lock. The file itself stays: if it were deleted, two copies could each
    // lock a different file of the same name.
    close(lock_fd_);
  }
}

std::expected<InstanceClaim, std::string> UnixSocketSingleInstance::claim(const std::vector<std::string>& arguments,
                                                                          const std::string& working_folder,
                                                                          SecondInstanceCallback on_second_instance) {
  // A repeated claim on the holder changes nothing; the callback given with it is ignored.
  if (lock_fd_ >= 0) return InstanceClaim::Primary;
  // Only a folder shared by lock and socket is created here. A separate lock folder has to exist
  // already.
  if (lock_folder_ == socket_folder_) {
    if (auto ready = ensure_private_folder(lock_folder_); !ready) return std::unexpected(ready.error());
  }
  const std::filesystem::path lock_path = lock_folder_ / lock_name;
  // No O_TRUNC, since the file may hold the running copy's socket path. O_NOFOLLOW refuses a link
  // in its place, and O_NONBLOCK and O_NOCTTY keep the open from waiting on, or acquiring, a
  // device or terminal, which the test for a regular file then turns away.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (lock_fd < 0) return Failure(std::string(instance_lock_not_opened_prefix) + system_text(errno));
  struct stat info {};
  if (fstat(lock_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(lock_fd);
    return Failure(std::string(instance_lock_not_opened_prefix) + system_text(EINVAL));
  }

  // The kernel drops this lock when the holder ends, even by a crash, so a lock file left behind
  // does not block the next start. LOCK_NB answers at once instead of waiting for the running copy
  // to end.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // We are the running copy. Should no socket be possible at all, it still runs: later
    // starts then find it holding the data folder and end, saying it does not answer.
    lock_fd_ = lock_fd;
    (void)start_listening(lock_fd, std::move(on_second_instance));
    return InstanceClaim::Primary;
  }
  // Saved before close can overwrite it. EWOULDBLOCK means that another copy holds the lock;
  // anything else means that locking itself failed.
  const int lock_error = errno;
  if (lock_error != EWOULDBLOCK) {
    close(lock_fd);
    return Failure(std::string(instance_lock_unavailable_prefix) + system_text(lock_error));
  }
  auto handed = hand_over(lock_fd, arguments, working_folder);
  // The lock belongs to the other copy's own open file, so closing this descriptor does not
  // release it.
  close(lock_fd);
  return handed;
}

// A false result leaves this copy primary, just without hand-overs. The members are set before the
// lock file is written, so the destructor cleans up even if that write fails.
bool UnixSocketSingleInstance::start_listening(int lock_fd, SecondInstanceCallback callback) {
  std::filesystem::path folder = socket_folder_;
  if (!ensure_private_folder(folder)) {
    // A folder of that name is another user's, a link or a file: a fresh one of our own.
    std::string pattern = (std::filesystem::path("/tmp") / (socket_folder_.filename().string() + "-XXXXXX")).string();
    // mkdtemp creates the folder for this user alone and writes the chosen name into pattern. Its
    // path is kept so that the destructor can remove it.
    if (mkdtemp(pattern.data()) == nullptr) return false;
    folder = fallback_folder_ = pattern;
  }
  const std::filesystem::path socket_path = folder / socket_name;
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) return false;
  // Whatever socket is there belongs to a copy that has ended.
  unlink(socket_path.c_str());
  // The socket is already listening when its path is published below, so a start that reads the
  // complete path can connect at once and wait in the queue until the thread accepts it.
  const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd, 16) != 0 || pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    if (listen_fd >= 0) close(listen_fd);
    return false;
  }
  listen_fd_ = listen_fd;
  socket_path_ = socket_path;
  // Later starts find the socket through the lock file, whatever runtime folder they have.
  const std::string text = lock_file_text(socket_path);
  // Emptied first, because a shorter path written over a longer one would leave the old tail
  // behind it.
  if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  // Started last, when everything the loop reads from this object has been set.
  listener_ = std::thread([this, callback = std::move(callback)] { listen_loop(callback); });
  return true;
}

std::expected<InstanceClaim, std::string> UnixSocketSingleInstance::hand_over(int lock_fd,
                                                                              const std::vector<std::string>& arguments,
                                                                              const std::string& working_folder) const {
  // The running copy may hold the lock but not listen yet: try for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + hand_over_wait;
  int fd = -1;
  for (;;) {
    // Read anew in each round, since the running copy may write its path, or replace an old one,
    // between two tries.
    char text[max_lock_text_bytes];
    const ssize_t got = pread(lock_fd, text, sizeof text, 0);
    const auto socket_path =
        got > 0 ? read_lock_file_text(std::string_view(text, static_cast<std::size_t>(got))) : std::nullopt;
    if (socket_path && (fd = connect_to(*socket_path)) >= 0) break;
    // Tested after the attempt, so there is at least one. With 50 ms between them, 5 seconds allow
    // about 100.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(instance_not_answering_text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  set_io_timeouts(fd);
  // Each step depends on the one before: the peer is checked before it gets the command line, and
  // SHUT_WR marks the end of the message. The listener reads up to that end, so without it both
  // sides would wait until their limits ran out.
  const bool delivered = peer_is_this_user(fd) && write_all(fd, encode_hand_over(arguments, working_folder)) &&
                         shutdown(fd, SHUT_WR) == 0 && read_until_end(fd, 16).value_or("") == "ok";
  close(fd);
  if (!delivered) return std::unexpected(instance_not_answering_text);
  return InstanceClaim::HandedOver;
}

namespace {

// One client of the listener, read without blocking until it closes its side.
struct Client {
  int fd = -1;
  std::string text;
  // Set once on arrival and not extended by data, so a client sending a byte now and then is
  // dropped as well.
  std::chrono::steady_clock::time_point deadline;
};

enum class ClientState { Reading, Complete, Dropped };

// Takes all that has arrived and returns Reading when the socket is empty. MSG_DONTWAIT matters
// because one thread serves all clients. A client that closes without sending anything is
// Complete, and decode_hand_over then refuses its empty text.
ClientState read_available(Client& client) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ClientState::Reading : ClientState::Dropped;
    if (got == 0) return ClientState::Complete;
    client.text.append(buffer, static_cast<std::size_t>(got));
    if (client.text.size() > max_message_bytes) return ClientState::Dropped;
  }
}

}  // namespace

void UnixSocketSingleInstance::listen_loop(SecondInstanceCallback callback) {
  // Every client has its own time limit from its arrival, and the others go on meanwhile:
  // one that connects and says nothing never holds a real second launch back.
  std::vector<Client> clients;
  // Answers and closes before the callback runs, so the second start can end without waiting for
  // it. "ok" therefore says that the message was understood, not that it has been acted on. A
  // message that was refused gets no answer, just the close.
  const auto finish = [&callback](Client& client, ClientState state) {
    auto message = state == ClientState::Complete ? decode_hand_over(client.text) : Failure("unreadable");
    if (message) write_all(client.fd, "ok");
    close(client.fd);
    if (message && callback) callback(std::move(message->first), std::move(message->second));
  };
  for (;;) {
    // The places are fixed: 0 is the wake pipe, 1 the listener, and client i stands at i + 2. poll
    // skips a negative descriptor, so with 16 clients open the listener pauses without shifting
    // the others.
    std::vector<pollfd> watched{{wake_pipe_[0], POLLIN, 0},
                                {clients.size() < max_open_connections ? listen_fd_ : -1, POLLIN, 0}};
    // Without clients the wait has no limit; otherwise it ends with the nearest deadline, so 1500
    // and 300 ms left give 300.
    int timeout = -1;
    for (const Client& client : clients) {
      watched.push_back({client.fd, POLLIN, 0});
      const int left = poll_timeout_until(client.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The destructor's byte need not be read, as the loop ends here for good.
    if (watched[0].revents != 0) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Client> still_open;
    // Runs before a new connection is accepted, because watched has entries only for the clients
    // known when poll was called.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      ClientState state = ClientState::Reading;
      if (watched[i + 2].revents != 0) state = read_available(client);
      // Tested after reading, so a message that is complete by now is still accepted even if its
      // time has just run out.
      if (state == ClientState::Reading && now >= client.deadline) state = ClientState::Dropped;
      if (state == ClientState::Reading) {
        still_open.push_back(std::move(client));
      } else {
        finish(client, state);
      }
    }
    clients = std::move(still_open);
    if ((watched[1].revents & POLLIN) == 0) continue;
    const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) continue;
    // Only a process of this user may hand us a command line.
    if (!peer_is_this_user(connection)) {
      close(connection);
      continue;
    }
    clients.push_back({connection, {}, now + std::chrono::milliseconds(io_timeout_ms)});
  }
  // Clients still open at the stop are closed without an answer, and their senders report that the
  // running copy does not answer.
  for (Client& client : clients) close(client.fd);
}

}  // namespace velmo::platform
