// The loopback redirect listener with a raw socket client: the judgement of each request,
// byte-exact replies, the bad-request limit, silent connections, cancellation, and peers
// that hang up early.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/loopback_listener.h"

namespace velmo::auth {
namespace {

using namespace std::chrono_literals;

// Tests the redirect listener at two levels. The judgement tests pass request text straight to
// judge_request and parse_callback_target. LoopbackServerTest runs run_loopback_server on another
// thread and talks to it over real sockets, with the outcome coming back through `result` as the
// code or an error text. start() binds the socket and notes its port before handing it to that
// thread, so clients can use the port once start() returns. `cancel` is shared between the test
// and the running server.
const std::string state(43, 's');
// Both the state and the code have 43 characters. The code mixes letters, digits, "-" and "_", and
// the cases below refuse 42 or 44 characters as well as ".", "+" and a space.
const std::string code = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";  // 43

// The reply is compared byte for byte, so Content-Length must follow any change of the text. The
// body is plain ASCII, so its 78 characters are 78 bytes; the refusal below has 55.
const std::string ok_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 78\r\nCache-Control: "
    "no-store\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\nReferrer-Policy: "
    "no-referrer\r\nConnection: close\r\n\r\nVous pouvez revenir dans Mon Velmo. La connexion est en cours de "
    "verification.";
const std::string bad_reply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 55\r\nCache-Control: "
    "no-store\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\nReferrer-Policy: "
    "no-referrer\r\nConnection: close\r\n\r\nDemande invalide. Relancez la connexion dans Mon Velmo.";

// Turns the outcome into text so that the tables can hold a code and a refusal in one column and a
// failure prints something readable.
std::string describe(const CallbackOutcome& outcome) {
  if (const auto* text = std::get_if<std::string>(&outcome)) return "code " + *text;
  switch (std::get<CallbackRefusal>(outcome)) {
    case CallbackRefusal::Invalid:
      return "invalid";
    case CallbackRefusal::State:
      return "state";
    case CallbackRefusal::Cancelled:
      return "cancelled";
  }
  // Reached only by an enum value outside the three above. It keeps the function from ending
  // without a return value.
  return "?";
}

TEST(CallbackJudgementTest, OnlyTheExactRedirectGivesTheCode) {
  const std::string host = "127.0.0.1:5000";
  // Builds a complete request from defaults that are all valid, so a case changes just the part it
  // is about.
  auto request = [&](std::string target, std::string head = "GET", std::string version = "HTTP/1.1",
                     std::string hosts = "Host: 127.0.0.1:5000\r\n") {
    return head + " " + target + " " + version + "\r\n" + hosts + "\r\n";
  };
  const std::string good = "/velmo-auth?code=" + code + "&state=" + state;
  // The header name is matched without regard to case, but a blank before its colon is refused,
  // and so is a second Host even when it is identical. A missing or wrong state is reported as
  // "state", apart from the other faults. The changed state differs in its last character alone,
  // so the whole value must be compared. "%2B" decodes to "+" and "+" to a space: both give 43
  // characters after decoding, so those two cases fail on the alphabet and not on the length.
  const struct {
    std::string request;
    std::string outcome;
  } cases[] = {
      {request(good), "code " + code},
      {request("/velmo-auth?state=" + state + "&code=" + code), "code " + code},
      {request(good, "GET", "HTTP/1.0"), "code " + code},
      {request(good, "GET", "HTTP/1.1", "HOST:127.0.0.1:5000\r\n"), "code " + code},
      {request(good, "GET", "HTTP/1.1", "Host :127.0.0.1:5000\r\n"), "invalid"},
      {request(good, "GET", "HTTP/1.1", "Host: 127.0.0.1:5000\r\nHost: 127.0.0.1:5000\r\n"), "invalid"},
      {request(good, "GET", "HTTP/1.1", "Host: localhost:5000\r\n"), "invalid"},
      {request(good, "GET", "HTTP/1.1", "Host: 127.0.0.1:5001\r\n"), "invalid"},
      {request(good, "POST"), "invalid"},
      {request(good, "get"), "invalid"},
      {request(good, "GET", "HTTP/2"), "invalid"},
      {request("/velmo-auth/?code=" + code + "&state=" + state), "invalid"},
      {request(good + "#f"), "invalid"},
      {request(good + "&scope=x"), "invalid"},
      {request(good + "&state=" + state), "invalid"},
      {request("/velmo-auth?code=" + code + "&state=" + state.substr(1) + "t"), "state"},
      {request("/velmo-auth?code=" + code + "&state=" + state + "s"), "state"},
      {request("/velmo-auth?code=" + code), "state"},
      {request("/velmo-auth?error=access_denied&state=" + state), "cancelled"},
      {request("/velmo-auth?error=access_denied&code=" + code + "&state=" + state), "invalid"},
      {request("/velmo-auth?error=server_error&state=" + state), "invalid"},
      {request("/velmo-auth?code=" + code.substr(1) + "&state=" + state), "invalid"},
      {request("/velmo-auth?code=" + code + "a&state=" + state), "invalid"},
      {request("/velmo-auth?code=" + code.substr(1) + ".&state=" + state), "invalid"},
      {request("/velmo-auth?code=" + code.substr(1) + "%2B&state=" + state), "invalid"},
      {request("/velmo-auth?code=" + code.substr(1) + "+&state=" + state), "invalid"},
      {"GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n", "invalid"},  // no empty line
  };
  for (const auto& c : cases) EXPECT_EQ(describe(judge_request(c.request, host, state)), c.outcome) << c.request;
}

TEST(CallbackJudgementTest, TheRequestSizeLimitsHold) {
  const std::string host = "127.0.0.1:5000";
  const std::string head =
      "GET /velmo-auth?code=" + code + "&state=" + state + " HTTP/1.1\r\nHost: " + host + "\r\nX: ";
  // The padding leaves four bytes for the closing "\r\n\r\n", which makes exactly 4096. The next
  // request subtracts three instead of four and so comes to 4097.
  std::string exact = head + std::string(4096 - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(describe(judge_request(exact, host, state)), "code " + code);
  std::string longer = head + std::string(4096 - head.size() - 3, 'p') + "\r\n\r\n";
  EXPECT_EQ(describe(judge_request(longer, host, state)), "invalid");
  // This prefix has 111 characters: 17 up to "code=", 43 of code, 7 for "&state=", 43 of state and
  // the last "&". Another 914 make 1025 and 913 make 1024. The repeated "&" give empty pairs,
  // which are not counted as foreign parameters, so length alone separates the two results.
  const std::string target_1025 = "/velmo-auth?code=" + code + "&state=" + state + "&";
  EXPECT_EQ(
      describe(parse_callback_target(target_1025 + std::string(1025 - target_1025.size(), '&'), host, host, state)),
      "invalid");
  EXPECT_EQ(
      describe(parse_callback_target(target_1025 + std::string(1024 - target_1025.size(), '&'), host, host, state)),
      "code " + code);
}

// ---- The server with a raw client ------------------------------------------------------

class LoopbackServerTest : public ::testing::Test {
 protected:
  // The socket is bound on the test thread and its port read before the move, after which `socket`
  // no longer owns it. A failed ASSERT leaves only this helper, not the test that called it.
  void start(std::chrono::milliseconds deadline = loopback_deadline) {
    auto socket = bind_loopback_listener();
    ASSERT_TRUE(socket.has_value());
    port = socket->port();
    result = std::async(std::launch::async, [this, s = std::move(*socket), deadline]() mutable {
      return run_loopback_server(std::move(s), state, cancel, deadline);
    });
  }
  // The caller owns the returned descriptor and must close it.
  int connect_client() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Sends `request` and reads the whole reply.
  std::string exchange(std::string_view request) const {
    const int fd = connect_client();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Collects until the server closes the connection, which it announces with "Connection:
    // close". The reply may arrive in several pieces.
    std::string reply;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return reply;
  }
  // The Host line uses the port of the running listener, since a request naming another port would
  // be judged invalid.
  std::string redirect(std::string_view query) const {
    return "GET /velmo-auth?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
  }

  std::uint16_t port = 0;
  CancelFlag cancel;
  // A future from std::async waits in its destructor until the server has returned, so a test has
  // to bring the server to an end or sit out its deadline. It is declared last and therefore
  // destroyed first, which keeps `cancel` alive while the server's thread can still use it.
  std::future<std::expected<std::string, std::string>> result;
};

TEST_F(LoopbackServerTest, AValidRedirectEndsWithTheCodeAfterByteExactReplies) {
  start();
  EXPECT_EQ(exchange(redirect("code=" + code + "&state=x")), bad_reply) << "a wrong state is counted, not final";
  EXPECT_EQ(exchange(redirect("code=" + code + "&state=" + state)), ok_reply);
  const auto ended = result.get();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(*ended, code);
}

TEST_F(LoopbackServerTest, TheUsersRefusalEndsTheAttempt) {
  start();
  // The browser gets the ordinary success page even though the attempt ends as cancelled: the
  // redirect itself was well formed and carried the right state.
  EXPECT_EQ(exchange(redirect("error=access_denied&state=" + state)), ok_reply);
  EXPECT_EQ(result.get().error(), "Connexion annulée.");
}

TEST_F(LoopbackServerTest, The32ndBadRequestEndsItAfterItsReplyAnd31AreTolerated) {
  start();
  for (int i = 0; i < 31; ++i) ASSERT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), bad_reply) << i;
  // After 31 refusals the server is still running. The next one is the 32nd: it still gets its
  // reply and only then ends the attempt.
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(exchange("POST / HTTP/1.1\r\n\r\n"), bad_reply);
  EXPECT_EQ(result.get().error(), "Trop de demandes locales. Relancez la connexion.");
}

TEST_F(LoopbackServerTest, ThirtyOneBadRequestsLeaveRoomForTheValidOne) {
  start();
  // Not even a request line, yet it is answered and counted like other bad requests. The valid
  // redirect that follows still gets through at 31.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(exchange("x\r\n\r\n"), bad_reply) << i;
  EXPECT_EQ(exchange(redirect("state=" + state + "&code=" + code)), ok_reply);
  EXPECT_EQ(result.get().value_or(""), code);
}

TEST_F(LoopbackServerTest, ASilentConnectionCostsAtMost700Milliseconds) {
  start();
  const int fd = connect_client();
  const auto began = std::chrono::steady_clock::now();
  std::string reply;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
  const auto waited = std::chrono::steady_clock::now() - began;
  ::close(fd);
  EXPECT_EQ(reply, bad_reply);
  EXPECT_LT(waited, 700ms + 150ms);
  // The lower bound shows that the server really waited for a request instead of refusing the
  // silent connection at once. The upper bound above leaves 150 ms for scheduling.
  EXPECT_GE(waited, 650ms);
  EXPECT_EQ(exchange(redirect("code=" + code + "&state=" + state)), ok_reply) << "and the listener goes on";
  EXPECT_TRUE(result.get().has_value());
}

// A peer that sends a byte now and then, each within the receive time-out, would hold a
// per-read limit for 4,096 of them (about 47 minutes): the limit is the whole request's, and
// the attempt's deadline holds meanwhile.
TEST_F(LoopbackServerTest, ASlowPeerGetsOneTimeOutForItsWholeRequestAndTheDeadlineHolds) {
  // A deadline of 1500 ms leaves room for the 700 ms request time-out to pass first, so both
  // limits can be seen in one run.
  start(1500ms);
  const auto began = std::chrono::steady_clock::now();
  const int fd = connect_client();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // About 4,200 characters at one per 100 ms would take some seven minutes, and the text has no
    // empty line, so the request is never complete. The 100 ms gaps stay well under the time-out,
    // which a per-read limit would therefore not reach.
    const std::string request = "GET /velmo-auth?code=" + code + "&state=" + state + std::string(4096, 'x');
    for (const char c : request) {
      // Ends the thread when the test asks for it or when a send fails because the server has
      // closed the connection.
      if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string reply;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
  const auto served = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(reply, bad_reply);
  EXPECT_LT(served, 700ms + 300ms) << "the connection was served after its whole-request time-out";
  // The result is kept in a variable so that the thread is stopped and joined before the ASSERT.
  // Leaving the test with a joinable std::thread would terminate the process. The descriptor is
  // closed only after the join, because the thread still sends on it.
  const bool ended = result.wait_for(5s) == std::future_status::ready;
  stop = true;
  drip.join();
  ::close(fd);
  ASSERT_TRUE(ended) << "the attempt's deadline did not hold";
  EXPECT_EQ(result.get().error(), "La demande de connexion a expiré. Relancez-la.");
}

TEST_F(LoopbackServerTest, APeerThatHangsUpEarlyDoesNotEndTheListener) {
  start();
  // Five broken requests stay far below the 32 that would end the attempt, so a failure here would
  // come from the hang-up itself.
  for (int i = 0; i < 5; ++i) {
    const int fd = connect_client();
    const std::string partial = "GET /velmo-auth?code=";
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    // Close with unread data pending on our side: the reply meets a reset connection.
    linger hard{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  EXPECT_EQ(exchange(redirect("code=" + code + "&state=" + state)), ok_reply);
  EXPECT_EQ(result.get().value_or(""), code);
}

TEST_F(LoopbackServerTest, CancelIsSeenWithin150Milliseconds) {
  start();
  std::this_thread::sleep_for(100ms);  // the listener is in its accept poll
  // The clock runs from just before the flag is set until the result is available, so it covers
  // noticing the cancel as well as leaving the server.
  const auto began = std::chrono::steady_clock::now();
  cancel.store(true);
  EXPECT_EQ(result.get().error(), "Connexion annulée.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
}

// How often the thread `tid` of this process gave up the processor of its own accord.
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix has 24 characters, so substr(24) starts at the tab before the number, which stol
    // skips. Testing the start of the line keeps out "nonvoluntary_ctxt_switches:", which contains
    // the same text. When no line matches, -1 is returned.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// Between connections the listener sleeps until a connection, the cancel or the deadline
// comes: it does not wake every few milliseconds to look at them.
TEST_F(LoopbackServerTest, BetweenConnectionsTheListenerSleepsUntilSomethingHappens) {
  // Does by hand what start() does, because the server's thread must also report its thread id for
  // its switches to be counted.
  auto socket = bind_loopback_listener();
  ASSERT_TRUE(socket.has_value());
  port = socket->port();
  std::atomic<pid_t> tid{0};
  result = std::async(std::launch::async, [this, &tid, s = std::move(*socket)]() mutable {
    tid = ::gettid();
    return run_loopback_server(std::move(s), state, cancel, loopback_deadline);
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (tid == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_NE(tid.load(), 0);
  // One served request takes the listener past its start-up, so the count that follows covers its
  // waiting.
  ASSERT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), bad_reply) << "the listener is waiting for the next connection";
  const long before = voluntary_switches(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(600ms);  // the span over which its wake-ups are counted
  // Two switches are allowed as noise. A listener that woke every 10 ms would add about 60 over
  // the 600 ms.
  EXPECT_LE(voluntary_switches(tid) - before, 2) << "the waiting listener woke on its own";
  EXPECT_EQ(exchange(redirect("code=" + code + "&state=" + state)), ok_reply);
  EXPECT_EQ(result.get().value_or(""), code);
}

TEST_F(LoopbackServerTest, TheDeadlineEndsItAndCancelWinsOverIt) {
  start(50ms);
  EXPECT_EQ(result.get().error(), "La demande de connexion a expiré. Relancez-la.");
  cancel.store(true);
  // The flag is already set and a deadline of 0 ms has passed at once, so both endings apply and
  // the cancel's text must win.
  start(0ms);
  EXPECT_EQ(result.get().error(), "Connexion annulée.");
}

TEST_F(LoopbackServerTest, TheListenerIsBoundToLoopbackOnlyAndClosedAtTheEnd) {
  auto socket = bind_loopback_listener();
  ASSERT_TRUE(socket.has_value());
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  // The number is noted before the move so that it can be checked once the server has released the
  // socket.
  const int fd = socket->fd();
  // Set beforehand so that the server, run here on the test thread, returns instead of waiting for
  // a client.
  cancel.store(true);
  EXPECT_FALSE(run_loopback_server(std::move(*socket), state, cancel).has_value());
  // F_GETFD fails with -1 on a descriptor that is not open.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the socket was closed";
}

}  // namespace
}  // namespace velmo::auth
