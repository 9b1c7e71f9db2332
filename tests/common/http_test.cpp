/*
 * Drives the HTTP client against a local TLS provider that scripts, stalls, streams or echoes
 * answers and records what it received. The tests check both ends: the response or error kind that
 * send() returns, and the request as the server saw it. Time limits are loose bounds that tell an
 * ended call from a hanging one. Kept connections and their counter belong to the whole process,
 * so tests that count them first empty the pool and then compare differences. The refusal tests at
 * the end need no provider.
 */
#include "common/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/server_origin.h"
#include "provider/provider.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Provider;

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// span.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Without an argument the client runs on default settings, under which plain http is refused even
// to loopback.
Client make_client(Settings settings = {}) {
  auto client = Client::create(settings);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Leaves the method at the request's default, which the GET routes of the provider answer.
Request get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

// gtest builds a new fixture object for each test, so every test starts its own provider and no
// routes or recorded requests carry over.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = Provider::start();
    // A fatal failure in SetUp() makes gtest skip the test body, so url() is not called on a null
    // provider.
    ASSERT_TRUE(provider_) << "the local provider did not start";
  }
  std::string url(const std::string& path) const { return provider_->origin() + path; }

  // Outlives the locals of a test body, including those that route handlers capture by reference,
  // so no such handler may still be running when the body returns.
  std::unique_ptr<Provider> provider_;
};

TEST_F(HttpClientTest, HeadersAndBodiesPassBothWays) {
  // Echoes the token and body back, so one exchange shows both directions: what the client sent
  // and what it hands to its caller.
  provider_->route("POST", "/api/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Echo-Token", request.get_header_value("x-velmo-token"));
    // Planted for the second request below, which must not send this cookie back.
    response.set_header("Set-Cookie", "sid=1");
    response.set_content("re:" + request.body, "application/json");
  });

  const Client client = make_client();
  Request request;
  request.method = "POST";
  request.url = url("/api/echo?deviceId=a%20b");
  request.headers = {{"x-velmo-token", "t-1"}, {"content-type", "application/json"}, {"x-second", "2"}};
  request.body = std::string(R"({"a":1})");
  const auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("x-echo-token"), "t-1");
  // Looking up a header ignores the case of the asked name; the loop below checks that the stored
  // names are lower case.
  EXPECT_EQ(response->header("X-ECHO-TOKEN"), "t-1");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->body, R"(re:{"a":1})");
  for (const auto& [name, value] : response->headers) {
    EXPECT_EQ(name, [&] {
      std::string lowered = name;
      // tolower() is undefined for negative values, hence the cast through unsigned char.
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lowered;
    }()) << "header names come in lower case";
  }

  const auto seen = provider_->last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/api/echo");
  // The target keeps the query exactly as sent: %20 is neither decoded nor escaped again to %2520.
  EXPECT_EQ(seen->target, "/api/echo?deviceId=a%20b");
  EXPECT_EQ(seen->body, R"({"a":1})");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  // The body {"a":1} is seven bytes long; the caller gave no length, so the client worked it out.
  EXPECT_EQ(seen->header("content-length"), "7");
  // libcurl can add an Expect header to uploads by itself, which costs a wait for an interim
  // answer.
  EXPECT_FALSE(seen->header("expect"));
  EXPECT_FALSE(seen->header("cookie"));

  // A second request of the same client carries no cookie from the first answer, and a
  // body without a content type goes without one (no form default).
  Request raw;
  raw.method = "POST";
  raw.url = url("/api/echo");
  raw.body = std::string("raw bytes");
  ASSERT_TRUE(client.send(raw).has_value());
  const auto second = provider_->last_request();
  EXPECT_FALSE(second->header("cookie"));
  EXPECT_FALSE(second->header("content-type"));
  EXPECT_EQ(second->body, "raw bytes");
}

TEST_F(HttpClientTest, MethodsWithoutBodySendTheirOwnVerb) {
  provider_->script("PUT", "/x", {.status = 204});
  provider_->script("DELETE", "/x", {.status = 200, .body = "gone"});
  provider_->script("GET", "/x", {.status = 200, .body = "body"});
  const Client client = make_client();
  // The order matters: the checks after the loop pick recorded requests by their position in this
  // list.
  for (const char* method : {"PUT", "DELETE", "HEAD", "POST"}) {
    Request request = core::new_backend_request(method, url("/x"));
    const auto response = client.send(request);
    ASSERT_TRUE(response.has_value()) << method << ": " << response.error().message;
    EXPECT_EQ(provider_->last_request()->method, method);
    if (std::string_view(method) == "HEAD") {
      EXPECT_EQ(response->body, "");
    }
    if (std::string_view(method) == "POST") {
      // POST has no script for /x. The 404 still arrives as a response, since an HTTP error status
      // is not a failure of send().
      EXPECT_EQ(response->status, 404);
    }
  }
  // Position 1 is the DELETE and position 3 the POST. Neither was given a body, and the POST says
  // so with an explicit zero length.
  EXPECT_EQ(provider_->requests()[1].body, "");
  EXPECT_EQ(provider_->requests()[3].header("content-length"), "0");
}

TEST_F(HttpClientTest, RedirectReachesTheCallerUnfollowed) {
  // A working target: a client that followed the redirect would return 200 and leave a request for
  // /new in the record, failing the checks below.
  provider_->script("GET", "/new", {.status = 200, .body = "followed"});
  auto client = core::build_http_client();
  ASSERT_TRUE(client.has_value());
  // Each pass registers /old again with the next status, which takes the place of the one before.
  for (const int status : {301, 302, 307, 308}) {
    provider_->redirect("GET", "/old", status, url("/new"));
    const auto response = client->send(get(url("/old")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->header("location"), url("/new"));
  }
  for (const auto& seen : provider_->requests()) EXPECT_EQ(seen.path, "/old");
}

TEST_F(HttpClientTest, BackendClientGivesUpOnASilentServerAfterSixSeconds) {
  provider_->stall("GET", "/api/desktop/v1/bootstrap");
  auto client = core::build_http_client();
  ASSERT_TRUE(client.has_value());
  const auto start = Clock::now();
  const auto response = client->send(get(url("/api/desktop/v1/bootstrap")));
  const double elapsed = seconds_since(start);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout) << response.error().message;
  // The lower bound shows that the time limit ended the call and not an early failure; the upper
  // one leaves two seconds of slack over the six.
  EXPECT_GE(elapsed, 5.5);
  EXPECT_LE(elapsed, 8.0);
  EXPECT_EQ(provider_->stalled(), 1);  // the server had the request and kept silent
}

TEST_F(HttpClientTest, UnknownAuthorityIsRefusedEvenWhenTheSystemStoreTrustsIt) {
  test::ProviderOptions options;
  options.certificate = test::ServerCertificate::Rogue;
  auto rogue = Provider::start(options);
  ASSERT_TRUE(rogue);
  // The route exists so that a client which accepted the certificate would get a 200, not some
  // other failure that looks like a refusal.
  rogue->script("GET", "/", {.status = 200, .body = "rogue"});

  // OpenSSL's default locations follow these variables; our client must not look there.
  const auto rogue_ca = (options.pki_dir / "rogue-ca.pem").string();
  setenv("SSL_CERT_FILE", rogue_ca.c_str(), 1);
  setenv("SSL_CERT_DIR", options.pki_dir.c_str(), 1);
  setenv("CURL_CA_BUNDLE", rogue_ca.c_str(), 1);
  // Created after the variables are set, so they would take effect whether they were read on
  // creation or on sending.
  const Client client = make_client();
  const auto response = client.send(get(rogue->origin() + "/"));
  // Cleared before the first ASSERT, which may return early and would leave the variables set for
  // later tests in this process.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Tls) << response.error().message;
  // The handshake fails before any HTTP is spoken, so the server records no request.
  EXPECT_TRUE(rogue->requests().empty());
}

TEST_F(HttpClientTest, AnswerAboveTheCapIsRefusedWithoutReadingIt) {
  constexpr std::uint64_t kFiftyMegabytes = 50ull * 1024 * 1024;
  provider_->stream("GET", "/chunked", kFiftyMegabytes, /*announce_length=*/false);
  provider_->stream("GET", "/announced", kFiftyMegabytes, /*announce_length=*/true);
  Settings settings;
  // The cap is 1 MiB against a body of 50 MiB, so a client that read on to the end would be easy
  // to tell apart.
  settings.max_body_bytes = 1024 * 1024;
  const Client client = make_client(settings);

  // Without a length the cap stops the transfer as the bytes pass it.
  const auto start = Clock::now();
  const auto chunked = client.send(get(url("/chunked")));
  ASSERT_FALSE(chunked.has_value());
  EXPECT_EQ(chunked.error().kind, ErrorKind::TooLarge);
  // The head had already arrived when the cap was passed, so the error still carries its status.
  EXPECT_EQ(chunked.error().status, 200);
  EXPECT_LT(seconds_since(start), 5.0);
  // The sender is held back by the connection closing: far less than the whole body left.
  std::this_thread::sleep_for(200ms);
  // The server may have written more than the 1 MiB the client took, because socket buffers hold
  // some; 12.5 MiB leaves room for that.
  EXPECT_LT(provider_->streamed_bytes(), kFiftyMegabytes / 4);

  // An announced length above the cap ends it before any body byte is taken.
  std::uint64_t body_bytes = 0;
  Request announced = get(url("/announced"));
  // Returns true throughout, so the callback itself cannot be what ends the transfer.
  announced.on_body = [&](std::string_view chunk) {
    body_bytes += chunk.size();
    return true;
  };
  const auto refused = client.send(announced);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(body_bytes, 0u);
}

// A body of 1000 bytes passes a cap of 1000 and fails one of 999, whether its length is announced
// or only counted on arrival.
TEST_F(HttpClientTest, CapIsInclusive) {
  provider_->stream("GET", "/exact", 1000, true);
  provider_->stream("GET", "/exact-chunked", 1000, false);
  const Client client = make_client();
  for (const char* path : {"/exact", "/exact-chunked"}) {
    Request request = get(url(path));
    // The cap is set on the request here; the client keeps its default settings.
    request.max_body_bytes = 1000;
    const auto accepted = client.send(request);
    ASSERT_TRUE(accepted.has_value()) << path << ": " << accepted.error().message;
    EXPECT_EQ(accepted->body.size(), 1000u);
    request.max_body_bytes = 999;
    const auto refused = client.send(request);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge) << path;
  }
}

// Owns a new, uniquely named directory and removes it with everything in it when the test ends,
// also after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the six X in place, so it needs a writable buffer of its own. It
    // returns a pointer into that buffer, which path_ copies before the string goes away.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-http-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST_F(HttpClientTest, UploadsAFileBodyOfTheAnnouncedSize) {
  provider_->script("PUT", "/api/desktop/v1/client/sauvegarde/fichier", {.status = 201});
  TempDir dir;
  const auto file = dir.path() / "notes.bin";
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>((i * 7919) & 0xFF));
  // The temporary stream closes at the end of this statement, so the whole content is in the file
  // before it is opened for sending.
  std::ofstream(file, std::ios::binary) << content;

  auto body = FileBody::open(file, content.size());
  ASSERT_TRUE(body.has_value()) << body.error();
  Request request;
  request.method = "PUT";
  request.url = url("/api/desktop/v1/client/sauvegarde/fichier?chemin=Dudadu%2Fnotes.bin");
  request.body = *body;
  std::uint64_t last_uploaded = 0, upload_total = 0;
  // Keeps only the latest report; after the transfer both numbers must equal the file size.
  // Returning true lets the transfer go on.
  request.on_progress = [&](const Progress& progress) {
    last_uploaded = progress.uploaded;
    upload_total = progress.upload_total;
    return true;
  };
  const Client client = make_client();
  const auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  const auto seen = provider_->last_request();
  EXPECT_EQ(seen->header("content-length"), std::to_string(content.size()));
  EXPECT_FALSE(seen->header("content-type"));
  EXPECT_EQ(seen->body, content);
  EXPECT_EQ(upload_total, content.size());
  EXPECT_EQ(last_uploaded, content.size());

  // The same body sends again from its start.
  ASSERT_TRUE(client.send(request).has_value());
  EXPECT_EQ(provider_->last_request()->body, content);

  // A file shorter than announced fails instead of sending a truncated body as complete.
  auto short_body = FileBody::open(file, content.size() + 10);
  ASSERT_TRUE(short_body.has_value());
  request.body = *short_body;
  request.on_progress = nullptr;
  const auto truncated = client.send(request);
  ASSERT_FALSE(truncated.has_value());

  // An empty file goes as an empty body with its zero length.
  const auto empty_file = dir.path() / "empty.bin";
  // Opening the stream creates the file; nothing is written to it.
  std::ofstream(empty_file, std::ios::binary).flush();
  request.body = *FileBody::open(empty_file, 0);
  ASSERT_TRUE(client.send(request).has_value());
  EXPECT_EQ(provider_->last_request()->header("content-length"), "0");
  EXPECT_EQ(provider_->last_request()->body, "");

  // A missing file is reported by open() itself, before there is any request to send.
  EXPECT_FALSE(FileBody::open(dir.path() / "missing.bin", 1).has_value());
}

// Takes one client through four ways to end a request early. A stop gives Aborted, a deadline
// gives Timeout, a head callback returning false gives a successful answer without a body, and a
// body callback returning false gives Aborted.
TEST_F(HttpClientTest, StopDeadlineAndHeadCallbackEndARequestEarly) {
  provider_->stall("GET", "/stall");
  provider_->stream("GET", "/big", 64ull * 1024 * 1024, true);
  const Client client = make_client();

  std::stop_source stop;
  Request stopped = get(url("/stall"));
  stopped.stop = stop.get_token();
  // The stalled answer never comes: only the stop ends the call. The limits below tell an
  // ended call from a held one with room for a loaded machine.
  std::atomic<Clock::time_point> stopped_at{};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stopped_at = Clock::now();
    stop.request_stop();
  });
  const auto aborted = client.send(stopped);
  // Joined before the first ASSERT, because returning with a joinable std::thread would terminate
  // the program.
  stopper.join();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, ErrorKind::Aborted);
  EXPECT_LT(seconds_since(stopped_at.load()), 5.0);

  Request late = get(url("/stall"));
  // The deadline is a point in time, not a duration, so it is computed right before sending.
  late.deadline = Clock::now() + 300ms;
  auto start = Clock::now();
  const auto timed_out = client.send(late);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);
  EXPECT_LT(seconds_since(start), 5.0);

  // A caller that only wants the head gets it without the body.
  Request head_only = get(url("/big"));
  // Twice the 64 MiB that the server announces, so the cap cannot be what ends this transfer.
  head_only.max_body_bytes = 128ull * 1024 * 1024;
  // False for a 200, which ends the transfer once the head is in. Unlike false from on_body, this
  // counts as success.
  head_only.on_head = [](const Response& head) { return head.status != 200; };
  start = Clock::now();
  const auto head = client.send(head_only);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(64ull * 1024 * 1024));
  EXPECT_TRUE(head->body.empty());
  EXPECT_LT(seconds_since(start), 10.0);

  // A body callback counts chunks and keeps none; false ends the transfer.
  std::uint64_t counted = 0;
  Request counting = get(url("/big"));
  counting.max_body_bytes = 128ull * 1024 * 1024;
  counting.on_body = [&](std::string_view chunk) {
    counted += chunk.size();
    // Turns false with the chunk that brings the count to 1 MiB or beyond. Chunks need not end on
    // that border, so the check below uses at least, not equal.
    return counted < 1024 * 1024;
  };
  const auto counted_answer = client.send(counting);
  ASSERT_FALSE(counted_answer.has_value());
  EXPECT_EQ(counted_answer.error().kind, ErrorKind::Aborted);
  EXPECT_GE(counted, 1024u * 1024u);
}

// A callback that throws must not unwind through libcurl's C frames: the transfer is
// ended, its handles released, and the exception reaches the caller of send().
TEST_F(HttpClientTest, ExceptionFromACallbackReachesTheCallerAfterTheTransferEnds) {
  provider_->script("GET", "/x", {.status = 200, .body = "body"});
  provider_->stall("GET", "/stall");
  const Client client = make_client();
  // The name doubles as the text of the thrown exception, so the check below also proves that the
  // exception came from the intended callback. arm is a plain function pointer, so its lambdas
  // cannot capture.
  struct Case {
    const char* name;
    const char* path;
    void (*arm)(Request&);
  };
  // The progress case uses the stalled route: no answer arrives to complete the transfer before
  // the progress callback has run.
  const Case cases[] = {
      {"head", "/x", [](Request& r) { r.on_head = [](const Response&) -> bool { throw std::runtime_error("head"); }; }},
      {"body", "/x",
       [](Request& r) { r.on_body = [](std::string_view) -> bool { throw std::runtime_error("body"); }; }},
      {"progress", "/stall",
       [](Request& r) { r.on_progress = [](const Progress&) -> bool { throw std::runtime_error("progress"); }; }},
  };
  for (const Case& c : cases) {
    Request request = get(url(c.path));
    c.arm(request);
    try {
      (void)client.send(request);
      // Reached only when send() returned normally, which means the exception was swallowed.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.name);
    }
  }
  // The client still works afterwards.
  const auto after = client.send(get(url("/x")));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->body, "body");
}

// Requests to one origin share a kept connection: the server sees the same client port,
// the process counts one connection, and concurrent requests each get one of their own.
TEST_F(HttpClientTest, RequestsToOneOriginShareAKeptConnection) {
  // Guards client_ports, since the handlers run on the server's threads and, in the second half,
  // may run at the same time.
  std::mutex mutex;
  std::set<int> client_ports;
  provider_->route("GET", "/port", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    client_ports.insert(request.remote_port);
    response.set_content("ok", "text/plain");
  });
  provider_->route("POST", "/port", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    client_ports.insert(request.remote_port);
    response.set_content(std::to_string(request.body.size()), "text/plain");
  });
  // Drops connections kept from earlier work in this process. The counter runs for the whole
  // process, so only its growth from here on counts.
  close_idle_connections();
  const std::uint64_t before = connections_opened();
  for (int i = 0; i < 20; ++i) {
    // Two clients, as two modules of the program would have: the connection is the origin's.
    const Client client = make_client();
    Request request = get(url("/port"));
    // Alternates GET with a POST of 1000 bytes, so the one connection must also survive a change
    // of method and body.
    if (i % 2 == 1) {
      request.method = "POST";
      request.body = std::string(1000, 'x');
    }
    const auto answer = client.send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(answer->status, 200);
  }
  EXPECT_EQ(connections_opened() - before, 1u);
  EXPECT_EQ(client_ports.size(), 1u);

  // No request is under way here, so the set can be cleared without the lock.
  client_ports.clear();
  // Starts the parallel part without the connection kept from the loop above, which would
  // otherwise be reused and not counted.
  close_idle_connections();
  const std::uint64_t before_parallel = connections_opened();
  // One client serves all four threads at once, so send() must bear concurrent calls on the same
  // object.
  const Client shared = make_client();
  std::vector<std::thread> workers;
  std::atomic<int> answered{0};
  for (int k = 0; k < 4; ++k) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Failures are only counted here and checked after the join: 4 threads with 10 requests
        // each make 40.
        if (shared.send(get(url("/port")))) answered.fetch_add(1);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered.load(), 40);
  // An upper bound, not an exact count: a thread may take over a connection that another has just
  // given back, so fewer than four can be enough.
  EXPECT_LE(connections_opened() - before_parallel, 4u);
  EXPECT_LE(client_ports.size(), 4u);
}

// A kept connection that went away, or one whose transfer was cut off, never fails the next
// request: it gets a new connection.
TEST_F(HttpClientTest, ALostOrCutConnectionIsReplaced) {
  provider_->script("GET", "/x", {.status = 200, .body = "body"});
  provider_->route("GET", "/closing", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Connection", "close");
    response.set_content("last", "text/plain");
  });
  provider_->stream("GET", "/big", 4u * 1024 * 1024, true);
  const Client client = make_client();
  ASSERT_TRUE(client.send(get(url("/x"))).has_value());
  // The server closes after this answer; the kept connection is dropped with it.
  ASSERT_TRUE(client.send(get(url("/closing"))).has_value());
  auto after_close = client.send(get(url("/x")));
  ASSERT_TRUE(after_close.has_value()) << after_close.error().message;
  EXPECT_EQ(after_close->body, "body");

  // An answer refused above the cap ends its transfer half-way.
  Request capped = get(url("/big"));
  capped.max_body_bytes = 1024;
  ASSERT_FALSE(client.send(capped).has_value());
  // The cut connection still had body bytes of /big on the way. Reusing it would take them for the
  // start of this answer.
  auto after_cut = client.send(get(url("/x")));
  ASSERT_TRUE(after_cut.has_value()) << after_cut.error().message;
  EXPECT_EQ(after_cut->body, "body");

  // The server idles the connection out (after a second) while it waits in the pool.
  std::this_thread::sleep_for(1500ms);
  // The wait is longer than the server's one second of idling, so the kept connection is already
  // closed on the far side when this request starts.
  auto after_idle = client.send(get(url("/x")));
  ASSERT_TRUE(after_idle.has_value()) << after_idle.error().message;
  EXPECT_EQ(after_idle->body, "body");
}

TEST(HttpClientRefusalTest, RefusesWhatItMustNotSend) {
  const Client client = make_client();
  struct Case {
    Request request;
    ErrorKind kind;
  };
  Request bad_header = get("https://127.0.0.1:1/");
  // The line break would end the header early and make the rest of the value a header of its own.
  bad_header.headers = {{"x-a", "1\r\nx-injected: 2"}};
  Request bad_method = get("https://127.0.0.1:1/");
  // The space would split the request line in the wrong place and shift the target.
  bad_method.method = "GET /";
  // The kind tells where a request failed. Other means it was refused before any connection was
  // tried, even though nothing is expected to answer on port 1; only the last case is well formed
  // and gets as far as Connect.
  const Case cases[] = {
      {get("http://127.0.0.1:1/"), ErrorKind::Other},  // plain http by default
      {get("ftp://127.0.0.1:1/"), ErrorKind::Other},
      {get("velmo"), ErrorKind::Other},  // not a URL
      {bad_header, ErrorKind::Other},
      {bad_method, ErrorKind::Other},
      {get("https://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/"), ErrorKind::Connect},
  };
  for (const auto& c : cases) {
    const auto response = client.send(c.request);
    ASSERT_FALSE(response.has_value()) << c.request.url;
    EXPECT_EQ(response.error().kind, c.kind) << c.request.url << ": " << response.error().message;
  }
}

TEST(HttpClientRefusalTest, PlainHttpOnlyToLoopbackWhenAllowed) {
  httplib::Server plain;
  plain.Get("/",
            [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  // Bound before the thread starts, so the port is known here and the ASSERT can still return
  // without a running thread.
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The loop below waits until the server runs, so that neither the first request nor stop() comes
  // too early.
  std::thread listener([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(1ms);

  Settings settings;
  settings.allow_http_loopback = true;
  const Client loopback = make_client(settings);
  const auto response = loopback.send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  // From here to the join the checks are EXPECT: an ASSERT would return while the listener thread
  // is still joinable and terminate the program.
  EXPECT_TRUE(response.has_value() && response->body == "ok");
  const auto named = loopback.send(get("http://localhost:" + std::to_string(port) + "/"));
  EXPECT_FALSE(named.has_value());  // only address literals: a name could resolve anywhere

  // The same address that was just accepted, now with default settings: only the setting makes the
  // difference.
  const auto refused = make_client().send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_FALSE(refused.has_value());
  // Lets go of the kept connection first, so that no server worker is left waiting on it for
  // another request.
  close_idle_connections();
  plain.stop();
  // listen_after_bind() returns once stop() has been called, which lets this join finish.
  listener.join();
}

}  // namespace
}  // namespace velmo::http
