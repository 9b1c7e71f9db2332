#include "auth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/failure.h"
#include "common/crypto.h"
#include "common/url.h"
#include "common/text.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

// True for an empty text as well; the caller checks the length of 43 separately.
bool is_code_text(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Header names ignore case, so "HOST" and "Host" both match. "Host " with a space before the colon
// has five characters and does not.
bool is_host_name(std::string_view name) {
  if (name.size() != 4) return false;
  constexpr std::string_view host = "host";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != host[i]) return false;
  }
  return true;
}

// The words of a line split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::string_view rest = velmo::trim_start_unicode_space(line);
  while (!rest.empty()) {
    const std::string_view word = velmo::first_word(rest);
    if (word.empty()) break;
    found.push_back(word);
    // Continues after the word by its offset inside `rest`, which relies on first_word returning a
    // view into the text it was given.
    rest =
        velmo::trim_start_unicode_space(rest.substr(static_cast<std::size_t>(word.data() - rest.data()) + word.size()));
  }
  return found;
}

// Gives at least one piece, even for an empty text, so the caller may take front() unchecked. The
// pieces are views and live only as long as `text`'s storage.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = text.find("\r\n");
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 2);
  }
}

// Reads one request: until CR LF CR LF, the peer's close, a failure, `until`, or 4,096
// bytes and more. `until` bounds the whole request, not each read, so a peer that sends a
// byte now and then cannot keep the listener (and the attempt's deadline) waiting.
std::string read_request(int fd, std::chrono::steady_clock::time_point until) {
  std::string buffer;
  char chunk[read_chunk_bytes];
  while (true) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) return buffer;
    // Rounded up, so a remaining 0.3 ms becomes a wait of 1 ms; rounded down it would count as
    // expired too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return buffer;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return buffer;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return buffer;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    // The last chunk may carry the buffer past the limit; judge_request then refuses it by its
    // size.
    if (buffer.size() >= request_limit_bytes) return buffer;
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a browser that has already closed into an error return instead of a
    // SIGPIPE that could end the process. A failed send is dropped, since the outcome is decided
    // before the reply.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{};
  // Splits the limit into seconds and microseconds: 1,500 ms becomes 1 s and 500,000 µs.
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

// Closes the descriptor held so far and leaves the source at -1, so each descriptor has one owner
// and is closed once.
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Zero stands for failure: no descriptor, a failed query or a socket not yet bound.
std::uint16_t LoopbackSocket::port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

std::expected<LoopbackSocket, std::string> bind_loopback_listener() {
  const std::string unavailable(listener_unavailable_text);
  LoopbackSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(unavailable);
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(unavailable);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which port() reads back after the bind.
  address.sin_port = 0;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), 128) != 0) {
    return std::unexpected(unavailable);
  }
  return socket;
}

bool same_text_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && crypto::constant_time_equal(a, b);
}

// Checks the address, then the parameters, then the state, and only then looks at the result. With
// the right state, "/velmo-auth?error=access_denied&state=…" is a cancellation, while a code must
// have 43 characters and come without an error.
CallbackOutcome parse_callback_target(std::string_view target, std::string_view host_value,
                                      std::string_view expected_host, std::string_view expected_state) {
  // An exact comparison: with port 49152, "localhost:49152" is refused although it may reach the
  // same socket.
  if (host_value != expected_host) return CallbackRefusal::Invalid;
  if (target.size() < 12 || !target.starts_with("/velmo-auth?") || target.size() > target_limit_bytes) {
    return CallbackRefusal::Invalid;
  }
  const auto url = parse_url("http://" + std::string(host_value) + std::string(target));
  if (!url || url->path != "/velmo-auth" || url->fragment) return CallbackRefusal::Invalid;
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  for (auto& [key, value] : form_urlencoded_parse(url->query.value_or(""))) {
    std::optional<std::string>* slot = key == "code"    ? &code
                                       : key == "state" ? &state
                                       : key == "error" ? &error
                                                        : nullptr;
    // An unknown or repeated parameter refuses the whole request, so there is never a choice
    // between two codes or two states.
    if (slot == nullptr || slot->has_value()) return CallbackRefusal::Invalid;
    *slot = std::move(value);
  }
  // Comes before the error is considered, so a request without the right state cannot cancel the
  // running attempt.
  if (!state || !same_text_constant_time(*state, expected_state)) return CallbackRefusal::State;
  if (error && *error == "access_denied" && !code) return CallbackRefusal::Cancelled;
  if (code && !error && code->size() == 43 && is_code_text(*code)) return std::move(*code);
  return CallbackRefusal::Invalid;
}

CallbackOutcome judge_request(std::string_view request, std::string_view expected_host,
                              std::string_view expected_state) {
  // Measured on the raw bytes, before invalid sequences are replaced, because a replacement
  // character takes three bytes and could lengthen the text.
  if (request.size() < 4 || request.size() > request_limit_bytes ||
      request.find("\r\n\r\n") == std::string_view::npos) {
    return CallbackRefusal::Invalid;
  }
  // `text` has to stay alive until the return: the target, the version and the host are all views
  // into it.
  const std::string text = velmo::utf8_lossy(request);
  const auto pieces = split_lines(text);
  const auto request_line = words(pieces.front());
  if (request_line.empty() || request_line[0] != "GET") return CallbackRefusal::Invalid;
  const std::string_view target = request_line.size() > 1 ? request_line[1] : std::string_view();
  const std::string_view version = request_line.size() > 2 ? request_line[2] : std::string_view();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return CallbackRefusal::Invalid;
  std::optional<std::string_view> host;
  int hosts = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::size_t colon = pieces[i].find(':');
    if (colon == std::string_view::npos || !is_host_name(pieces[i].substr(0, colon))) continue;
    ++hosts;
    host = velmo::trim_unicode_space(pieces[i].substr(colon + 1));
  }
  // Exactly one Host line is required; this also guarantees that `host` holds a value when it is
  // dereferenced below.
  if (hosts != 1) return CallbackRefusal::Invalid;
  return parse_callback_target(target, *host, expected_host, expected_state);
}

std::string loopback_reply(const CallbackOutcome& outcome) {
  // A cancellation counts as accepted because the request itself was valid. The first test must
  // stay first: std::get would throw on an outcome that holds a code.
  const bool accepted =
      std::holds_alternative<std::string>(outcome) || std::get<CallbackRefusal>(outcome) == CallbackRefusal::Cancelled;
  const std::string_view body = accepted ? callback_accepted_body : callback_refused_body;
  std::string reply = "HTTP/1.1 ";
  reply += accepted ? "200 OK" : "400 Bad Request";
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  // Content-Length counts bytes, which is what size() gives, so an accented letter in the UTF-8
  // body counts as two.
  reply += std::to_string(body.size());
  reply +=
      "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

// Owns the listener, so each return closes it and frees the port. `cancel` is only referred to and
// must outlive the call.
std::expected<std::string, std::string> run_loopback_server(LoopbackSocket listener, std::string expected_state,
                                                            const CancelFlag& cancel,
                                                            std::chrono::milliseconds deadline) {
  const std::string unavailable(listener_unavailable_text);
  const std::uint16_t port = listener.port();
  if (port == 0) return std::unexpected(unavailable);
  const std::string expected_host = "127.0.0.1:" + std::to_string(port);
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  // A connection can vanish between poll() and accept4(); on a blocking listener the accept would
  // then sleep, deaf to the cancel and the deadline.
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(unavailable);
  // Without this descriptor a cancel could not interrupt the poll, so the wait is not started at
  // all.
  if (cancel.wake_fd() < 0) return std::unexpected(unavailable);
  const auto ends_at = std::chrono::steady_clock::now() + deadline;
  int bad_requests = 0;
  while (true) {
    if (cancel.load()) return Failure(login_cancelled_text);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ends_at - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Failure(login_request_expired_text);
    // The wake descriptor is never drained here, so a cancel set just before the poll still makes
    // it return at once.
    pollfd waits[2] = {{listener.fd(), POLLIN, 0}, {cancel.wake_fd(), POLLIN, 0}};
    // poll() takes an int; a longer wait is cut to that maximum and the loop simply polls again
    // for the rest.
    const auto timeout = std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
    const int ready = ::poll(waits, 2, static_cast<int>(timeout));
    if (ready < 0 && errno != EINTR) return std::unexpected(unavailable);
    if ((waits[0].revents & (POLLERR | POLLNVAL)) != 0) return std::unexpected(unavailable);
    // The deadline, the cancel or a signal: looked at again at the top.
    if (ready <= 0 || (waits[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // The connection went before it was taken (EAGAIN, ECONNABORTED) or a signal came.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(unavailable);
    }
    const int connection_flags = ::fcntl(connection, F_GETFL);
    // The connection is served in blocking mode so that the timeouts set below apply to its sends.
    if (connection_flags < 0 || ::fcntl(connection, F_SETFL, connection_flags & ~O_NONBLOCK) != 0) {
      ::close(connection);
      return Failure(local_login_unavailable_text);
    }
    set_timeout(connection, SO_RCVTIMEO, connection_timeout);
    set_timeout(connection, SO_SNDTIMEO, connection_timeout);
    // A request gets connection_timeout or what remains of the attempt, whichever is shorter.
    const auto request_until = std::min(std::chrono::steady_clock::now() + connection_timeout, ends_at);
    const CallbackOutcome outcome =
        judge_request(read_request(connection, request_until), expected_host, expected_state);
    send_all(connection, loopback_reply(outcome));
    (void)::shutdown(connection, SHUT_WR);
    ::close(connection);
    if (const auto* code = std::get_if<std::string>(&outcome)) return *code;
    if (std::get<CallbackRefusal>(outcome) == CallbackRefusal::Cancelled) {
      return Failure(login_cancelled_text);
    }
    // The counter holds the earlier refusals: with a limit of 3 it reads 0, 1, then 2, and the
    // third bad request ends the attempt after its reply. A stray request for another path counts
    // too.
    if (bad_requests == bad_request_limit - 1) {
      return Failure(too_many_local_requests_text);
    }
    ++bad_requests;
  }
}

}  // namespace velmo::auth
