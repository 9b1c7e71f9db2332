/*
 * Checks the local HTTPS provider from the outside, with httplib's own client over real
 * connections. The fixture starts a fresh provider for each of its tests; a test then sets up
 * routes, sends requests, and compares the answers with the provider's own log and counters.
 * Timing checks bound how fast answers, hang-ups and shutdown must be. The last tests run without
 * the fixture: one starts providers with other certificates, and two run the standalone program as
 * a separate process.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace velmo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::filesystem::path pki_dir() { return VELMO_TEST_PKI_DIR; }

// An independent client (httplib's own) that trusts only the given authority.
std::unique_ptr<httplib::SSLClient> client_for(int port, const std::string& ca = "ca.pem") {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path((pki_dir() / ca).c_str());
  client->enable_server_certificate_verification(true);
  // Ten seconds bounds a request that gets no answer, so a broken route fails the test instead of
  // blocking it. Tests that expect a prompt end use smaller limits, to tell that end from this
  // timeout.
  client->set_read_timeout(10, 0);
  return client;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = Provider::start();
    ASSERT_TRUE(provider_);
    client_ = client_for(provider_->port());
  }
  // Members are destroyed in reverse order, so the client goes before the provider it is connected
  // to.
  std::unique_ptr<Provider> provider_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(ProviderTest, AnswersAsScriptedAndLogsEveryRequest) {
  EXPECT_EQ(provider_->origin(), "https://127.0.0.1:" + std::to_string(provider_->port()));
  provider_->script("POST", "/api/agent/heartbeat",
                    {.status = 202, .headers = {{"X-Extra", "1"}}, .body = R"({"ok":true})"});

  // The route was scripted without a query, so this also checks that "?n=1" plays no part in
  // matching. The log keeps both forms: path without the query, target with it.
  const auto answer = client_->Post("/api/agent/heartbeat?n=1", {{"X-Agent-Nonce", "abc"}}, "payload", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->get_header_value("X-Extra"), "1");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, R"({"ok":true})");

  const auto missing = client_->Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const auto wrong_method = client_->Get("/api/agent/heartbeat");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 404);

  // Unanswered routes are logged as well: one scripted answer and two 404s make three entries.
  const auto log = provider_->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/agent/heartbeat");
  EXPECT_EQ(log[0].target, "/api/agent/heartbeat?n=1");
  EXPECT_EQ(log[0].header("x-agent-nonce"), "abc");
  EXPECT_EQ(log[0].header("X-AGENT-NONCE"), "abc");
  EXPECT_EQ(log[0].header("content-type"), "text/plain");
  EXPECT_EQ(log[0].body, "payload");
  // The client sent no such header, so the log must not show one that the server side added.
  EXPECT_FALSE(log[0].header("remote_addr"));
  EXPECT_EQ(provider_->last_request()->path, "/api/agent/heartbeat");

  // A reset drops the routes along with the log, which is why the path scripted above now gives
  // 404.
  provider_->reset();
  EXPECT_TRUE(provider_->requests().empty());
  const auto after_reset = client_->Post("/api/agent/heartbeat", "", "text/plain");
  ASSERT_TRUE(after_reset);
  EXPECT_EQ(after_reset->status, 404);
}

TEST_F(ProviderTest, HandlersAndRedirects) {
  provider_->route("GET", "/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_param_value("q"), "text/plain");
  });
  provider_->redirect("GET", "/old", 307, "https://127.0.0.1:1/new");
  const auto echoed = client_->Get("/echo?q=bonjour");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "bonjour");
  // No HEAD route exists: the GET route answers it, yet the log keeps the method that was really
  // sent.
  const auto head = client_->Head("/echo?q=x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(provider_->last_request()->method, "HEAD");

  // Prefix routes: the exact route first, then the longest prefix.
  provider_->script("GET", "/api/*", {.status = 200, .body = "api"});
  provider_->script("GET", "/api/desktop/*", {.status = 200, .body = "desktop"});
  provider_->script("GET", "/api/desktop/v1/compat", {.status = 200, .body = "exact"});
  // An empty body marks a path that must not match. "/apix" is one: the prefix is "/api/" with its
  // slash, so sharing the first four characters is not enough.
  for (const auto& [path, body] : {std::pair{"/api/agent/x", "api"}, std::pair{"/api/desktop/v1/a", "desktop"},
                                   std::pair{"/api/desktop/v1/compat", "exact"}, std::pair{"/apix", ""}}) {
    const auto answer = client_->Get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, std::string_view(body).empty() ? 404 : 200) << path;
    if (!std::string_view(body).empty()) {
      EXPECT_EQ(answer->body, body) << path;
    }
  }

  const auto moved = client_->Get("/old");  // httplib does not follow by default
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->get_header_value("Location"), "https://127.0.0.1:1/new");

  // A handler that hangs up: the connection ends with no answer at all, at once, and the
  // server goes on serving the next one.
  provider_->route("GET", "/gone", [](const httplib::Request& request, httplib::Response& response) {
    Provider::hang_up(request);
    response.set_content("never sent", "text/plain");
  });
  const auto asked = Clock::now();
  const auto gone = client_->Get("/gone");
  EXPECT_FALSE(gone) << gone->status << " " << gone->body;
  // The client's read timeout is 10 s, so a failure within 5 s shows that the connection was
  // closed and not merely left silent.
  EXPECT_LT(seconds_since(asked), 5.0);
  const auto after = client_->Get("/echo?q=encore");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "encore");
}

TEST_F(ProviderTest, DelaysAndStreamsBodies) {
  provider_->script("GET", "/slow", {.status = 200, .body = "late", .delay = 400ms});
  auto start = Clock::now();
  const auto slow = client_->Get("/slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "late");
  // Only the lower bound is checked, since a loaded machine can lengthen the wait but not shorten
  // it.
  EXPECT_GE(seconds_since(start), 0.4);

  // 3,145,745 bytes: the odd 17 leave a partial last piece for any power-of-two buffer above 16
  // bytes, so a lost or padded tail shows in the size.
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
  provider_->stream("GET", "/announced", kSize, true);
  provider_->stream("GET", "/chunked", kSize, false);
  const auto announced = client_->Get("/announced");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->body.size(), kSize);
  EXPECT_EQ(announced->get_header_value("Content-Length"), std::to_string(kSize));
  const auto chunked = client_->Get("/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body.size(), kSize);
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");
  // Both ways of sending count towards the same total, here 6,291,490 bytes.
  EXPECT_EQ(provider_->streamed_bytes(), 2 * kSize);
}

// A client that keeps its connection counts once, however many requests it sends, and each
// of them is answered at once: the body of an answer does not wait for the client's delayed
// acknowledgement of its head (some 40 ms a request).
TEST_F(ProviderTest, CountsConnectionsAndAnswersKeptOnesAtOnce) {
  provider_->script("POST", "/json", {.status = 200, .body = R"({"url":"https://127.0.0.1:1/depot/1"})"});
  client_->set_keep_alive(true);
  client_->set_tcp_nodelay(true);  // as libcurl does: the client sends its body at once too
  const auto before = provider_->connections_accepted();
  ASSERT_TRUE(client_->Post("/json", "{}", "application/json"));  // the handshake is not timed
  // A delayed acknowledgement costs every request at least 40 ms; load makes some requests
  // slow too, but not most of them, so the median tells the two apart.
  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const auto answer = client_->Post("/json", "{}", "application/json");
    took.push_back(seconds_since(start));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }
  // With 20 samples this puts the eleventh smallest at index 10. The 30 ms limit lies below the 40
  // ms that a delayed acknowledgement would add to every request.
  std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
  EXPECT_LT(took[took.size() / 2], 0.03);
  EXPECT_EQ(provider_->connections_accepted() - before, 1u);
  // A new client cannot reuse the kept connection, so the difference goes from 1 to 2.
  ASSERT_TRUE(client_for(provider_->port())->Post("/json", "{}", "application/json"));
  EXPECT_EQ(provider_->connections_accepted() - before, 2u);

  // Without bodies the log keeps the rest of each request.
  provider_->log_bodies(false);
  ASSERT_TRUE(client_->Post("/json", std::string(100'000, 'x'), "application/octet-stream"));
  EXPECT_EQ(provider_->last_request()->body, "");
  // The header still tells the real size, 100,000 bytes, although the logged body is empty.
  EXPECT_EQ(provider_->last_request()->header("content-length"), "100000");
  provider_->log_bodies(true);
  ASSERT_TRUE(client_->Post("/json", "{}", "application/json"));
  EXPECT_EQ(provider_->last_request()->body, "{}");
}

TEST_F(ProviderTest, StopEndsStallsAndPausesPromptly) {
  provider_->stall("GET", "/stall");
  provider_->route("GET", "/patient", [this](const httplib::Request&, httplib::Response& response) {
    response.status = provider_->pause(60s) ? 200 : 503;
  });
  // Both requests block until the provider stops, so each runs on its own thread with its own
  // client. The port is read before the thread starts.
  auto stalled = std::async(std::launch::async, [port = provider_->port()] { return client_for(port)->Get("/stall"); });
  auto patient =
      std::async(std::launch::async, [port = provider_->port()] { return client_for(port)->Get("/patient"); });
  const auto give_up = Clock::now() + 5s;
  // Stopping before both requests have arrived would prove nothing, so wait for one stalled and
  // two logged requests. The 5 s cap keeps a lost request from hanging the loop; the assertion
  // after it then reports a missing stall.
  while ((provider_->stalled() < 1 || provider_->requests().size() < 2) && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(provider_->stalled(), 1);
  EXPECT_EQ(stalled.wait_for(300ms), std::future_status::timeout);  // accepted, never answered

  const auto start = Clock::now();
  provider_->stop();
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(provider_->stalled(), 0);
  // The stalled request may end in any way; what counts is that it ends, since get() waits for it.
  stalled.get();
  const auto patient_answer = patient.get();
  // The interrupted pause returns false and sets 503, but the connection may close before that
  // answer gets out, so no answer is accepted too.
  if (patient_answer) {
    EXPECT_EQ(patient_answer->status, 503);
  }
  provider_->stop();  // a second stop does nothing
}

TEST(ProviderCertificateTest, PresentsTheChosenCertificate) {
  ProviderOptions options;
  options.certificate = ServerCertificate::Rogue;
  auto rogue = Provider::start(options);
  ASSERT_TRUE(rogue);
  rogue->script("GET", "/", {.status = 200, .body = "rogue"});
  auto trusted = Provider::start();
  ASSERT_TRUE(trusted);
  EXPECT_NE(rogue->port(), trusted->port());

  // The client checks the certificate during the handshake, so a refused authority gives no answer
  // at all rather than an HTTP status.
  EXPECT_FALSE(client_for(rogue->port(), "ca.pem")->Get("/"));  // the test authority did not sign it
  const auto with_rogue_ca = client_for(rogue->port(), "rogue-ca.pem")->Get("/");
  ASSERT_TRUE(with_rogue_ca);
  EXPECT_EQ(with_rogue_ca->body, "rogue");
  EXPECT_FALSE(client_for(trusted->port(), "rogue-ca.pem")->Get("/"));

  // Without its certificate files the provider must report failure from start and not hand back a
  // server.
  options.pki_dir = "/nonexistent";
  EXPECT_FALSE(Provider::start(options));
}

TEST(ProviderProgramTest, ServesUntilTerminated) {
  // The program is looked up beside the test binary, so the working directory does not matter.
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velmo-provider";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), "--port", "0", "--pki", VELMO_TEST_PKI_DIR, nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the buffers that the child copied from the test process.
    _exit(127);
  }
  // The parent must give up its write end: otherwise fgets would never see the end of the pipe if
  // the child died before its ready line, and would wait for good.
  close(out[1]);
  FILE* output = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, output), nullptr);
  const std::string ready(line);
  ASSERT_TRUE(ready.starts_with("ready https://127.0.0.1:")) << ready;
  const int port = std::stoi(ready.substr(std::string("ready https://127.0.0.1:").size()));
  EXPECT_GT(port, 0);

  const auto root = client_for(port)->Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);

  const auto start = Clock::now();
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_LT(seconds_since(start), 3.0);
  // A process killed by the signal would fail WIFEXITED, so this requires the program to handle
  // SIGTERM and leave with 0 by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(output);
}

TEST(ProviderProgramTest, RefusesBadArguments) {
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velmo-provider";
  const std::string command = program.string() + " --port nope 2>/dev/null";
  const int status = std::system(command.c_str());
  // system() returns a wait status, not an exit code, hence the macros. Code 2 also differs from
  // the shell's 127 for a program it cannot find.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

}  // namespace
}  // namespace velmo::test
