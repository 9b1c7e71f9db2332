// The loopback redirect listener of the sign-in: a tiny HTTP/1.x server on 127.0.0.1 that
// waits for the one redirect carrying the authorization code and the attempt's state. It
// faces any local process, so every limit is part of its contract: anything but the exact
// redirect is answered 400 and counted, and the 32nd bad request ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include "auth/auth_texts.h"
#include "auth/cancel_flag.h"

namespace velmo::auth {

inline constexpr std::chrono::seconds loopback_deadline{300};
inline constexpr std::chrono::milliseconds connection_timeout{700};
inline constexpr std::size_t read_chunk_bytes = 1'024;
inline constexpr std::size_t request_limit_bytes = 4'096;
inline constexpr std::size_t target_limit_bytes = 1'024;
inline constexpr int bad_request_limit = 32;

// A listening socket on 127.0.0.1, closed with its owner.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();
  int fd() const { return fd_; }
  // The port the system chose, 0 when it cannot be read.
  std::uint16_t port() const;

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1 on a port the system chooses (address reuse on, backlog 128).
std::expected<LoopbackSocket, std::string> bind_loopback_listener();

enum class CallbackRefusal { Invalid, State, Cancelled };
using CallbackOutcome = std::variant<std::string, CallbackRefusal>;  // the code, or a refusal

// Judges the redirect's target against the expected host text ("127.0.0.1:<port>") and
// state; the state is compared over its whole length.
CallbackOutcome parse_callback_target(std::string_view target, std::string_view host_value,
                                      std::string_view expected_host, std::string_view expected_state);

// Judges one received request (its bytes as read).
CallbackOutcome judge_request(std::string_view request, std::string_view expected_host,
                              std::string_view expected_state);

// The reply bytes for an outcome: 200 for a code or the user's refusal, 400 otherwise.
std::string loopback_reply(const CallbackOutcome& outcome);

// Serves the listener until a code arrives (answered), the user refused, `cancel` is set,
// `deadline` has passed (monotonic) or the 32nd bad request; closes the socket. Between
// connections it sleeps in poll() until a connection, the cancel or the deadline.
// Blocking: runs on the long-job lane. Never raises SIGPIPE.
std::expected<std::string, std::string> run_loopback_server(LoopbackSocket listener, std::string expected_state,
                                                            const CancelFlag& cancel,
                                                            std::chrono::milliseconds deadline = loopback_deadline);

// Equal texts, compared over their whole length whatever the first difference.
bool same_text_constant_time(std::string_view a, std::string_view b);

}  // namespace velmo::auth
