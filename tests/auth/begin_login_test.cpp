// The sign-in start with its window on the fake web views: the attempt marked, the window
// on the authorize address, the whole road to a session through the loopback redirect,
// and the endings (a second call, the user's close, a window that cannot be built).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/sign_in.h"
#include "common/url.h"

namespace velmo::account_test {
namespace {

using namespace auth;
using namespace std::chrono_literals;

// Drives begin_login against the scripted provider and the fixture's fake host. The constructor
// scripts the server's answers and a token route that compares the posted verifier with
// `challenge`. begin() runs the command on another thread while the test thread pumps the
// main-thread queue, window_query() reads what the window was sent, and follow_redirect() plays
// the browser towards the loopback listener. A test that goes as far as the code exchange must
// copy the window's challenge into `challenge` before it follows the redirect, or the route
// answers 400.
class BeginLoginTest : public AccountFixture {
 protected:
  BeginLoginTest() {
    provider->script(
        "GET", "/api/desktop/v1/compatibility",
        {.body = R"({"apiVersion":1,"healthProtocol":1,"environment":"production","minimumDudaduVersion":"0.5.0"})"});
    provider->script("GET", "/api/desktop/v1/bootstrap", {.body = to_json_text(valid_profile())});
    provider->script("POST", "/api/desktop/v1/logout", {.status = 200});
    // The token endpoint verifies the verifier against the challenge the window was sent.
    provider->route(
        "POST", "/api/desktop/v1/auth/token", [this](const httplib::Request& request, httplib::Response& response) {
          const auto body = parse_json_strict(request.body);
          std::lock_guard lock(mutex);
          // A body that does not parse or is not an object ends the chain before value() is called
          // on it. A missing verifier is treated as an empty one.
          pkce_verified = body && body->is_object() && code_challenge(body->value("verifier", "")) == challenge;
          response.status = pkce_verified ? 200 : 400;
          response.set_content(to_json_text(Json{{"sessionToken", std::string(token_a)}}), "application/json");
        });
  }
  // Runs the command while this thread plays the main thread.
  core::CommandAnswer begin() {
    auto answer = std::async(std::launch::async, [this] { return run(begin_login(app, provider->origin())); });
    // The zero wait makes this a poll, so the queue keeps being served until the command's future
    // is ready. A blocking wait here would stall the very work the command posts to the main
    // thread.
    EXPECT_TRUE(main_thread->pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 10s));
    return answer.get();
  }
  // The query pairs of the sign-in window's address.
  FormPairs window_query(const std::string& label) const {
    const auto* window = host->window(label);
    EXPECT_NE(window, nullptr);
    // EXPECT_NE records the failure but goes on, and the fatal ASSERT forms do not compile in a
    // function that returns a value. This return is what prevents the null dereference.
    if (window == nullptr) return {};
    const auto url = parse_url(window->settings.url);
    return form_urlencoded_parse(url->query.value_or(""));
  }
  // Gives the first pair with that key. A missing key and a key with an empty value both come back
  // as an empty string.
  static std::string value_of(const FormPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
      if (k == key) return v;
    }
    return {};
  }
  void follow_redirect(const std::string& redirect_uri, const std::string& state) {
    const auto url = parse_url(redirect_uri);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*url->port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The code has 43 characters, the length the listener accepts, and the Host header repeats the
    // port of the redirect address, because the listener compares it with its own.
    const std::string request = "GET /velmo-auth?code=" + std::string(43, 'c') + "&state=" + state +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*url->port) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    // Reads until the listener closes the connection, so the socket is not closed before the reply
    // has been sent. The reply's text does not matter here.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  // Guards `challenge` and `pkce_verified` in the token route, whose handler runs on the
  // provider's side while the test thread fills in the challenge.
  std::mutex mutex;
  std::string challenge;
  bool pkce_verified = false;
};

TEST_F(BeginLoginTest, TheWholeRoadEndsSignedInWithTheChallengeVerified) {
  const auto answer = begin();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The command returns once the window is up. The attempt itself is still pending and goes on
  // until the redirect comes.
  EXPECT_TRUE(record().pending);
  EXPECT_EQ(record().generation, 1u);
  const auto* window = host->window("velmo-login-1");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->settings.title, "Connexion Velmo");
  EXPECT_EQ(window->settings.size.width, 1100);
  EXPECT_TRUE(
      window->settings.url.starts_with(provider->origin() + "/dudadu/connexion?client_id=velmo-dudadu&redirect_uri="));
  const FormPairs query = window_query("velmo-login-1");
  // The four pairs are client_id, redirect_uri, state and code_challenge, so an added or lost
  // parameter fails here.
  ASSERT_EQ(query.size(), 4u);
  const std::string redirect_uri = value_of(query, "redirect_uri");
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:"));
  {
    // Has to come before follow_redirect(): the redirect sets off the code exchange, and the token
    // route compares with this value.
    std::lock_guard lock(mutex);
    challenge = value_of(query, "code_challenge");
  }
  // The filter lets the window reach the redirect and nothing foreign.
  EXPECT_TRUE(window->settings.on_navigation(redirect_uri + "?code=x"));
  EXPECT_FALSE(window->settings.on_navigation("https://elsewhere.test/"));

  follow_redirect(redirect_uri, value_of(query, "state"));
  // The listener's reply comes before the code exchange, so the session is not there yet when
  // follow_redirect() returns. The first emitted event marks the end of the sign-in, and pumping
  // lets work posted to the main thread run until then.
  ASSERT_TRUE(main_thread->pump_until([&] { return !host->emitted().empty(); }, 10s));
  EXPECT_TRUE(pkce_verified);
  EXPECT_TRUE(record().signed_in);
  EXPECT_TRUE(record().connected);
  EXPECT_FALSE(record().pending);
  EXPECT_FALSE(host->exists("velmo-login-1")) << "the window is closed";
  // Masked with all permission bits, the mode must be exactly 0600: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(std::filesystem::status(session_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(begin().error(), "Déconnectez-vous avant de changer de compte.");
}

TEST_F(BeginLoginTest, ASecondCallLeavesTheRunningAttemptAlone) {
  ASSERT_TRUE(begin().has_value());
  EXPECT_EQ(begin().error(), "Une connexion est déjà en cours dans Connexion Velmo.");
  EXPECT_EQ(record().generation, 1u);
  EXPECT_TRUE(record().pending);
  EXPECT_TRUE(host->exists("velmo-login-1"));
}

TEST_F(BeginLoginTest, ClosingTheWindowCancelsTheAttempt) {
  ASSERT_TRUE(begin().has_value());
  // Takes its own handle on the flag before the window closes, so it can still be read afterwards
  // whatever the close does to the record.
  auto cancel = record().login_cancel;
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(host->request_close("velmo-login-1"));
  EXPECT_TRUE(cancel->load()) << "the listener is told to stop";
  EXPECT_EQ(record().error, "Connexion annulée.");
  // The close moves the generation from 1 to 2, whereas a window that fails to open leaves it at
  // 1.
  EXPECT_EQ(record().generation, 2u);
  EXPECT_FALSE(record().pending);
}

TEST_F(BeginLoginTest, AWindowThatCannotBeBuiltEndsTheAttemptWithItsText) {
  host->fail_create = "no display";
  EXPECT_EQ(begin().error(), "La fenêtre Connexion Velmo n’a pas pu être ouverte.");
  EXPECT_FALSE(record().pending);
  EXPECT_EQ(record().error, "La fenêtre Connexion Velmo n’a pas pu être ouverte.");
  EXPECT_EQ(record().generation, 1u);
}

TEST_F(BeginLoginTest, AWindowTheMainLoopCouldNotOpenInTimeNeverAppearsAfterTheFailure) {
  // The main loop is stalled for the whole command: nothing posted to it runs.
  auto answer = std::async(std::launch::async, [this] { return run(begin_login(app, provider->origin())); });
  // Waits without pumping, so the command has to give up on the window by itself. Its posted work,
  // if still queued, runs in the drain below.
  const auto answered = answer.get();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "La fenêtre Connexion Velmo n’a pas pu être ouverte.");
  main_thread->drain();  // the main loop comes back
  const auto made = host->made_windows();
  EXPECT_EQ(std::count(made.begin(), made.end(), "velmo-login-1"), 0) << "no sign-in window after its command failed";
  EXPECT_FALSE(record().pending);
}

TEST_F(BeginLoginTest, AnIncompatibleServerStopsBeforeAnything) {
  // Replaces the compatible answer scripted by the constructor. The generation stays 0 because
  // compatibility is checked before the attempt is marked.
  provider->script("GET", "/api/desktop/v1/compatibility", {.status = 503});
  EXPECT_EQ(begin().error(), "Ce backend n’est pas encore prêt pour cette version de Mon Velmo.");
  EXPECT_EQ(record().generation, 0u);
  EXPECT_TRUE(host->window_labels().empty() || !host->exists("velmo-login-1"));
}

}  // namespace
}  // namespace velmo::account_test
