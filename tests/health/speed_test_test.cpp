// The speed test with shortened phases against the local provider: events, figures,
// save body, refusals.
#include <gtest/gtest.h>

#include "support/care_account_fixture.h"
#include "common/http.h"
#include "health/health_state.h"
#include "health/speed_test.h"

namespace velmo::care_test {
namespace {

class SpeedTestTest : public CareAccountFixture {
 protected:
  SpeedTestTest() { provider->script("POST", "/api/desktop/v1/client/speedtests", {.status = 200, .body = "{}"}); }
  std::expected<health::SpeedtestResult, std::string> run_test(bool automatic = false) {
    return run(health::run_speedtest(app, automatic));
  }
  void knobs(const std::function<void(test::SpeedKnobs&)>& change) {
    test::SpeedKnobs k = speed_knobs;
    change(k);
    speed_routes->set_knobs(k);
  }
};

TEST(SpeedFigures, RoundingMedianAndJitter) {
  EXPECT_EQ(health::round_one_decimal(12.25), 12.3);
  EXPECT_EQ(health::round_one_decimal(-12.25), -12.3);
  EXPECT_EQ(health::round_one_decimal(0.04), 0.0);
  const auto figures = health::latency_figures({10, 12, 11, 30, 10, 11, 12, 13, 11, 10});
  EXPECT_EQ(figures.ping_ms, 11.0);
  EXPECT_EQ(health::round_one_decimal(figures.jitter_ms), 5.3);
  EXPECT_EQ(health::rate_mbps(1'000'000, std::chrono::seconds(2)), 4.0);
  EXPECT_EQ(health::rate_mbps(1'000'000, std::chrono::seconds(0)), 0.0);
  EXPECT_EQ(to_json_text(health::speedtest_progress("ping", std::nan(""))), R"({"phase":"ping","value":null})");
}

TEST_F(SpeedTestTest, ASuccessfulTestSendsItsEventsInOrderAndSavesTheFigures) {
  sign_in();
  auto result = run_test();
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(result->download_mbps, 0);
  EXPECT_GT(result->upload_mbps, 0);
  EXPECT_TRUE(result->saved);
  for (double figure : {result->download_mbps, result->upload_mbps, result->ping_ms, result->jitter_ms}) {
    EXPECT_EQ(figure, health::round_one_decimal(figure));
  }
  const auto phases = emitted_phases("dudadu:speedtest");
  const auto payloads = emitted_payloads("dudadu:speedtest");
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(to_json_text(payloads[0]), R"({"phase":"ping","value":0.0})");
  EXPECT_EQ(phases[1], "ping");
  EXPECT_EQ(payloads[1]["value"], result->ping_ms);
  // The first download event comes at the warm-up mark and carries 0; the phase of 2 s
  // with ticks of 100 ms leaves at most 14 ticks after a mark at 0.6 s.
  const auto first_download = std::find(phases.begin(), phases.end(), "download") - phases.begin();
  EXPECT_EQ(payloads[first_download]["value"], 0.0);
  const auto downloads = std::count(phases.begin(), phases.end(), "download");
  EXPECT_GE(downloads, 2);
  EXPECT_LE(downloads, 15);
  const auto first_upload = std::find(phases.begin(), phases.end(), "upload") - phases.begin();
  EXPECT_TRUE(std::all_of(phases.begin() + first_download, phases.begin() + first_upload,
                          [](const std::string& p) { return p == "download"; }));
  EXPECT_EQ(phases.back(), "done");
  EXPECT_EQ(payloads.back()["value"], result->download_mbps);
  EXPECT_EQ(speed_routes->probes(), 11);

  const auto save = provider->last_request();
  ASSERT_TRUE(save);
  ASSERT_EQ(save->path, "/api/desktop/v1/client/speedtests");
  const Json body = *parse_json_strict(save->body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"automatic", "downloadMbps", "jitterMs", "pingMs", "uploadMbps"}));
  EXPECT_EQ(body["automatic"], false);
}

TEST_F(SpeedTestTest, UploadSlicesDoubleWhileAnswersAreFast) {
  sign_in();
  ASSERT_TRUE(run_test());
  const auto sizes = speed_routes->upload_sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(*std::min_element(sizes.begin(), sizes.end()), 16'384u);
  EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), 32'768u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 131'072u);
}

TEST_F(SpeedTestTest, ASecondStartIsRefusedWithoutAnEvent) {
  health::health_state(app).speedtest_running.store(true);
  auto second = run_test();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Un test de débit est déjà en cours.");
  EXPECT_TRUE(emitted_payloads("dudadu:speedtest").empty());
  health::health_state(app).speedtest_running.store(false);
}

TEST_F(SpeedTestTest, FailuresAnswerTheirTextAndEndWithAnErrorEvent) {
  auto signed_out = run_test();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Connectez-vous avec votre Velmo ID pour tester la connexion.");

  sign_in();
  knobs([](test::SpeedKnobs& k) { k.probe_status = 401; });
  auto refused = run_test();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Votre connexion Velmo ID doit être renouvelée.");
  EXPECT_EQ(emitted_phases("dudadu:speedtest").back(), "error");
  EXPECT_FALSE(health::health_state(app).speedtest_running.load());

  knobs([](test::SpeedKnobs& k) {
    k.probe_status = 404;  // still an answer
    k.download_status = 500;
    k.upload_status = 500;
  });
  auto nothing = run_test();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "La mesure n’a pas abouti. Réessayez dans un instant.");
}

// A phase in which no request was accepted measured nothing: the test fails with its text
// and saves no figure, whatever the other phase measured, and a refused worker stops
// instead of asking again at once.
TEST_F(SpeedTestTest, APhaseWithNoAcceptedRequestFailsAndSavesNothing) {
  sign_in();
  struct Case {
    const char* name;
    int download_status;
    int upload_status;
  };
  const Case cases[] = {
      {"download refused", 501, 200},
      {"upload refused", 200, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int downloads_before = speed_routes->downloads();
    const std::size_t seen = provider->requests().size();
    knobs([&](test::SpeedKnobs& k) {
      k.download_status = c.download_status;
      k.refusal_body = std::string(2000, 'e');  // an error page's bytes are not throughput
      k.upload_status = c.upload_status;
    });
    auto result = run_test(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "La mesure n’a pas abouti. Réessayez dans un instant.");
    EXPECT_EQ(emitted_phases("dudadu:speedtest").back(), "error");
    const auto requests = provider->requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].path, "/api/desktop/v1/client/speedtests");
    }
    if (c.download_status != 200) {
      EXPECT_EQ(speed_routes->downloads() - downloads_before, 4);
    }
  }
}

// Downloads accepted at first, then refused before the warm-up ends: nothing arrived in the
// measured window, so there is no download figure to save, whatever the upload measured.
TEST_F(SpeedTestTest, ADownloadRefusedAfterItsFirstAnswersMeasuredNothing) {
  sign_in();
  knobs([](test::SpeedKnobs& k) {
    k.downloads_before_refusal = 4;  // one short answer for each worker
    k.download_body_bytes = 20'000;
  });
  const std::size_t seen = provider->requests().size();
  auto result = run_test();
  ASSERT_FALSE(result) << "saved " << result->download_mbps << " Mbit/s down";
  EXPECT_EQ(result.error(), "La mesure n’a pas abouti. Réessayez dans un instant.");
  EXPECT_GT(speed_routes->downloads(), 4) << "the refusals came after accepted answers";
  const auto requests = provider->requests();
  for (std::size_t i = seen; i < requests.size(); ++i) EXPECT_NE(requests[i].path, "/api/desktop/v1/client/speedtests");
}

// A result the provider did not take is kept and offered again: first thing at the next
// test's save, or by the scheduler once the user is signed in; once taken, it is gone.
TEST_F(SpeedTestTest, AResultThatWasNotSavedIsSentAgainLater) {
  const std::string save_path = "/api/desktop/v1/client/speedtests";
  const auto saves = [&] {
    std::vector<Json> bodies;
    for (const auto& request : provider->requests()) {
      if (request.path == save_path) bodies.push_back(*parse_json_strict(request.body));
    }
    return bodies;
  };
  sign_in();
  provider->script("POST", save_path, {.status = 503, .body = "{}"});
  auto first = run_test();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->saved);
  ASSERT_EQ(saves().size(), 1u);
  const Json unsaved = saves()[0];

  provider->script("POST", save_path, {.status = 200, .body = "{}"});
  auto second = run_test(true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->saved);
  auto bodies = saves();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], unsaved);
  EXPECT_EQ(bodies[2]["automatic"], true);
  EXPECT_FALSE(run(health::send_unsaved_speedtest(app))) << "nothing left to send";

  // Unsaved again, then offered on its own once a session can take it.
  provider->script("POST", save_path, {.status = 503, .body = "{}"});
  ASSERT_TRUE(run_test());
  const Json third = saves().back();
  provider->script("POST", save_path, {.status = 200, .body = "{}"});
  EXPECT_TRUE(run(health::send_unsaved_speedtest(app)));
  EXPECT_EQ(saves().back(), third);
  EXPECT_EQ(saves().size(), 5u);
}

// The probes run over one kept connection, and the whole test opens about one connection
// per worker instead of one per request.
TEST_F(SpeedTestTest, ProbesAndWorkersRunOverKeptConnections) {
  sign_in();
  http::close_idle_connections();
  const std::uint64_t before = http::connections_opened();
  ASSERT_TRUE(run_test());
  EXPECT_EQ(speed_routes->probe_connections(), 1u);
  const std::uint64_t opened = http::connections_opened() - before;
  const std::size_t requests = speed_routes->upload_sizes().size() + speed_routes->downloads() + 11;
  EXPECT_LE(opened, 14u) << requests << " requests";
  EXPECT_LT(opened, requests);
}

}  // namespace
}  // namespace velmo::care_test
