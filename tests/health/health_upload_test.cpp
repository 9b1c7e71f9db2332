// The signed health upload against the local provider: the signature and the sorted body
// it checks, the answer's contract and caps, and the health loop's schedule, sharing-off
// upload and alerts.
#include <string>

#include <gtest/gtest.h>

#include "health/care_fixture.h"
#include "common/crypto.h"
#include "health/health_loop.h"
#include "health/health_state.h"
#include "health/health_upload.h"
#include "common/http.h"
#include "core/server_origin.h"

namespace velmo::health {
namespace {

// The same facts at each call, apart from the time. The latency of 7 serves as a marker: a test
// can tell this collector's value from one measured during an upload.
DeviceHealth snapshot(std::uint64_t at_ms) {
  DeviceHealth h;
  h.device_name = "Mac";
  h.windows_version = "macOS 14.2.0";
  h.architecture = "x86_64";
  h.collected_at_ms = at_ms;
  h.volumes = {Volume{"Macintosh HD", "FIXED", 1000, 333, 33.3}};
  h.backup_configured = false;
  h.backup_status = "NOT_CONFIGURED";
  h.protection_status = "UNKNOWN";
  SystemInfo system;
  system.manufacturer = "Apple";
  system.velmo_latency_ms = 7;
  h.system = system;
  return h;
}

// Starts each test enrolled and with a snapshot already in the status. Tests either call `upload`
// for one bare request, or drive a whole loop with `pass`, where the fake clock decides what is
// due.
class HealthUploadTest : public care_test::CareFixture {
 protected:
  HealthUploadTest() {
    enrollment = enroll();
    // A status with a snapshot from the start lets the failed-collection test check that it is
    // kept.
    health_state(app).status.lock()->health = snapshot(clock->now_ms());
  }
  // Goes straight to the sending function, past the loop: no schedule, status or alert handling of
  // the loop takes part.
  std::expected<Json, std::string> upload(const Preferences& preferences = {}) {
    return run(send_health_upload(app, enrollment, preferences, snapshot(clock->now_ms())));
  }
  // A loop whose collector answers a fixed snapshot.
  HealthLoop loop() {
    // Only the collector is replaced; the other hooks are the app's own, so a pass really uploads
    // to the local provider.
    HealthLoopHooks hooks = health_loop_hooks(app);
    hooks.collect = [this]() -> asio::awaitable<std::expected<DeviceHealth, std::string>> {
      ++collections;
      co_return snapshot(clock->now_ms());
    };
    return HealthLoop(app, hooks);
  }
  // One pass at the fake clock's present time. False means that the loop is to end, not that an
  // upload failed: a refused upload still gives true.
  bool pass(HealthLoop& loop) { return run(loop.run_one_pass(clock->now_ms())); }
  // Returns a copy and lets the lock go at once, so a test does not hold it while a pass needs it.
  HealthStatus status() { return *health_state(app).status.lock(); }

  core::EnrollmentState enrollment;
  // Counts the collections, which go on even in passes that send nothing.
  int collections = 0;
};

TEST_F(HealthUploadTest, SignedAndSortedBody) {
  const auto answer = upload();
  ASSERT_TRUE(answer) << answer.error();
  const auto uploads = care->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Refers to the local copy of the list, so it stays valid while the replays below add to the
  // provider's own.
  const test::ReceivedUpload& sent = uploads[0];
  EXPECT_TRUE(sent.signature_valid);
  EXPECT_TRUE(sent.body_sorted) << sent.body;
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.nonce->size(), 32u);
  // An Ed25519 signature is 64 bytes, and padded base64 makes 88 characters of them: 22 groups of
  // 4.
  EXPECT_EQ(sent.signature->size(), 88u);
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix:
  // the members stand in sorted order, in the outer object and inside `client` alike.
  EXPECT_EQ(sent.body.rfind(R"({"client":{"apiVersion":1,"appVersion":"0.5.3","environment":"production",)"
                            R"("healthProtocol":1,"simulation":null},"deviceId":"VR-TEST-1","health":{"architecture":)",
                            0),
            0u)
      << sent.body;
  EXPECT_TRUE(
      sent.body.ends_with(R"(,"windowsVersion":"macOS 14.2.0"},"intervalSeconds":300,"monitoringEnabled":true})"));
  EXPECT_NE(sent.body.find(R"("volumes":[{"freeBytes":333,"freePercent":33.3,"id":"Macintosh HD","kind":"FIXED",)"
                           R"("totalBytes":1000}])"),
            std::string::npos);
  // The order shows the path of an upload: the device key is checked against the enrolment, then
  // an answer arrives, then its contract is accepted.
  EXPECT_EQ(journal_lines(),
            (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_HTTP RECEIVED 200", "HEALTH_SEND ACCEPTED"}));

  // The provider verifies what was signed: the same headers over a body changed after
  // signing are refused, so is the very request sent again, and so is a request without
  // a signature.
  const auto replay = [&](const std::string& body, bool signed_request) {
    http::Request request = core::new_backend_request("POST", provider->origin() + "/api/agent/health");
    request.headers = {{"content-type", "application/json"}};
    if (signed_request) {
      request.headers.emplace_back("x-agent-timestamp", *sent.timestamp);
      request.headers.emplace_back("x-agent-nonce", *sent.nonce);
      request.headers.emplace_back("x-agent-signature", *sent.signature);
    }
    request.body = body;
    auto client = core::build_http_client();
    EXPECT_TRUE(client);
    const auto response = client->send(request);
    // A refusal may come back as a response or as an error that carries a status; both give the
    // same number here, and 0 means that no status came at all.
    return response ? int(response->status) : int(response.error().status.value_or(0));
  };
  // A trailing space leaves the JSON valid, so only the signature can fail. The nonce has been
  // used already too, which shows that the provider checks the signature first.
  EXPECT_EQ(replay(sent.body + " ", true), 401);
  EXPECT_EQ(care->uploads().back().refusal, "signature");
  // The body and signature match this time, so the refusal rests on the nonce alone.
  EXPECT_EQ(replay(sent.body, true), 401);
  EXPECT_EQ(care->uploads().back().refusal, "nonce");
  EXPECT_EQ(replay(sent.body, false), 401);
  EXPECT_EQ(care->uploads().back().refusal, "timestamp");

  // A snapshot is still handed to the upload, yet the preference wins and the body carries null in
  // its place.
  Preferences off;
  off.health_sharing_enabled = false;
  ASSERT_TRUE(upload(off));
  const std::string body = care->uploads().back().body;
  EXPECT_NE(body.find(R"("health":null)"), std::string::npos);
  EXPECT_TRUE(body.ends_with(R"("monitoringEnabled":false})"));
}

TEST_F(HealthUploadTest, AnswerContract) {
  test::HealthAnswerKnobs exact;
  // The two sizes stand on either side of the limit: 32'768 bytes are accepted, one more is
  // refused.
  exact.answer_bytes = 32'768;
  test::HealthAnswerKnobs over;
  over.answer_bytes = 32'769;
  const auto status = [](int code) {
    test::HealthAnswerKnobs knobs;
    knobs.status = code;
    return knobs;
  };
  // Changes a single member of an answer that is otherwise accepted, so each refusal can be put
  // down to that member.
  const auto change = [](std::string member, Json value) {
    test::HealthAnswerKnobs knobs;
    knobs.contract_change = std::pair{std::move(member), std::move(value)};
    return knobs;
  };
  test::HealthAnswerKnobs malformed;
  malformed.malformed = true;
  // No text means that the answer is accepted. A redirect (302) is refused like a server error,
  // and 426 has a message of its own. The contract is strict about types as well as values: 1.0
  // and "1" do not pass for the integer 1.
  const std::pair<test::HealthAnswerKnobs, std::optional<std::string>> cases[] = {
      {exact, std::nullopt},
      {over, "Réponse santé trop volumineuse."},
      {status(503), "Supervision refusée par Velmo (503)."},
      {status(302), "Supervision refusée par Velmo (302)."},
      {status(426), "Cette version de Mon Velmo est trop ancienne pour ce serveur. Installez la version compatible."},
      {malformed, "Réponse santé invalide."},
      {change("ok", false), "Contrat santé incompatible."},
      {change("schemaVersion", 2), "Contrat santé incompatible."},
      {change("apiVersion", 1.0), "Contrat santé incompatible."},
      {change("healthProtocol", "1"), "Contrat santé incompatible."},
      {change("environment", "staging"), "Contrat santé incompatible."},
  };
  for (const auto& [knobs, expected] : cases) {
    care->set_health_answer(knobs);
    const auto answer = upload();
    if (!expected) {
      EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *expected);
    }
  }
  EXPECT_EQ(journal_lines().back(), "HEALTH_SEND RETRY");

  // The accepted range is 60 to 604'800 seconds, both ends included. A value outside it is not
  // moved to the nearest end: 59 gives the default of 86'400, not 60.
  EXPECT_EQ(answer_cooldown_seconds(*parse_json_strict(R"({"policy":{"notificationCooldownSeconds":59}})")), 86'400u);
  EXPECT_EQ(answer_cooldown_seconds(*parse_json_strict(R"({"policy":{"notificationCooldownSeconds":60}})")), 60u);
  EXPECT_EQ(answer_cooldown_seconds(*parse_json_strict(R"({"policy":{"notificationCooldownSeconds":604800}})")),
            604'800u);
  EXPECT_EQ(answer_cooldown_seconds(*parse_json_strict(R"({"policy":{"notificationCooldownSeconds":604801}})")),
            86'400u);
  // 3600.0 lies within the range but is not an integer, so it too gives the default.
  EXPECT_EQ(answer_cooldown_seconds(*parse_json_strict(R"({"policy":{"notificationCooldownSeconds":3600.0}})")),
            86'400u);
  // The second alert has no type or severity. The first is complete, yet it is dropped with it.
  EXPECT_TRUE(
      answer_alerts(*parse_json_strict(R"({"alerts":[{"id":"a","type":"T","severity":"S"},{"id":"b"}]})")).empty())
      << "one unreadable alert empties the list";
}

TEST_F(HealthUploadTest, TransportUnreadableAnswerAndSignatureFailuresSayWhatHappened) {
  // The journal keeps the lines of earlier steps, so each step notes the length beforehand and
  // looks only at what was added since.
  const auto lines = [this](std::size_t from) {
    const auto all = journal_lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  // Nothing listens on the enrolled origin.
  core::EnrollmentState nowhere = enrollment;
  // Only the address changes; the enrolled key still matches, so the failure comes from the
  // connection and not from the key check.
  nowhere.server_base = "https://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  auto answer = run(send_health_upload(app, nowhere, Preferences{}, snapshot(clock->now_ms())));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Connexion santé indisponible. Nouvelle tentative prévue.");
  // No HEALTH_HTTP line: that one is written when a status arrives, and here none does.
  EXPECT_EQ(lines(0), (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_SEND RETRY"}));

  // A 200 whose body is cut short.
  test::HealthAnswerKnobs cut;
  // The status comes before the body, so 200 is in the journal even though the upload then fails
  // and is to be tried again.
  cut.truncated = true;
  care->set_health_answer(cut);
  std::size_t from = journal_lines().size();
  answer = upload();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Réponse santé indisponible.");
  EXPECT_EQ(lines(from),
            (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_HTTP RECEIVED 200", "HEALTH_SEND RETRY"}));
  care->set_health_answer({});

  // A signature that cannot be made is said as such, and nothing is sent.
  const std::size_t sent_before = care->uploads().size();
  // A signer may fail by giving no value or an empty text; both must stop the upload before it
  // reaches the network.
  for (const MessageSigner& failing :
       {MessageSigner([](std::string_view) { return std::optional<std::string>(); }),
        MessageSigner([](std::string_view) { return std::optional<std::string>(""); })}) {
    from = journal_lines().size();
    answer = send_health_upload_signed(app, enrollment, Preferences{}, snapshot(clock->now_ms()), failing);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Signature santé impossible. Nouvelle tentative prévue.");
    // The key check comes before signing, so its line is there even when the signature fails.
    EXPECT_EQ(lines(from), (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_SEND RETRY"}));
  }
  EXPECT_EQ(care->uploads().size(), sent_before) << "no request without a signature";
}

TEST_F(HealthUploadTest, AFailedCollectionSaysSoAndKeepsTheLastSnapshot) {
  HealthLoopHooks hooks = health_loop_hooks(app);
  hooks.collect = []() -> asio::awaitable<std::expected<DeviceHealth, std::string>> {
    co_return std::unexpected(std::string("Mémoire indisponible."));
  };
  // Without the agent role the pass stops at the collection, so the error it leaves in the status
  // can be read.
  hooks.is_agent_role = [] { return false; };  // no upload, which would clear the error
  HealthLoop health(app, hooks);
  // Copied before the pass, so that the comparison is with the state as it was.
  const DeviceHealth kept = *status().health;
  ASSERT_TRUE(pass(health));
  // The status shows a general text; the collector's own reason, the missing memory figures, does
  // not appear there.
  EXPECT_EQ(status().error, "La collecte Linux est momentanément indisponible.");
  EXPECT_EQ(status().health, kept) << "the previous snapshot stays";
  EXPECT_EQ(journal_lines().front(), "COLLECT UNAVAILABLE");
  // A failed collection is not tried again early: the next one is due after the usual 300 seconds.
  EXPECT_EQ(health.next_collection_ms(), clock->now_ms() + 300'000) << "the interval's schedule holds";
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "dudadu-health.json"));
  EXPECT_EQ(journal_lines(), std::vector<std::string>{"COLLECT UNAVAILABLE"});
}

TEST_F(HealthUploadTest, ADeviceKeyOfAnotherEnrolmentSendsNothing) {
  // The enrolment now names a key that the device does not hold. The comparison comes before
  // anything else, so there is neither a request nor a journal line.
  enrollment.public_key = "AAAA";
  const auto answer = upload();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "L’identité ne correspond plus à l’appareil associé.");
  EXPECT_TRUE(care->uploads().empty());
  EXPECT_TRUE(journal_lines().empty());
}

TEST_F(HealthUploadTest, RetriesStepThroughTheirSchedule) {
  test::HealthAnswerKnobs refused;
  refused.status = 503;
  care->set_health_answer(refused);
  HealthLoop health = loop();
  std::vector<std::uint64_t> delays;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Jumps to the moment the next upload is due. The maximum keeps the clock from going backwards
    // when that moment has already passed, as it may on the first turn.
    clock->set_wall_ms(std::max(clock->now_ms(), health.next_upload_ms()));
    const std::uint64_t at = clock->now_ms();
    ASSERT_TRUE(pass(health));
    delays.push_back((health.next_upload_ms() - at) / 1000);
  }
  // The delay doubles from 30 seconds: after 960 would come 1'920, which is held at 1'800 from
  // then on.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{30, 60, 120, 240, 480, 960, 1'800, 1'800}));
  // One upload for each pass: the loop does not retry within a pass.
  EXPECT_EQ(care->uploads().size(), 8u);
  EXPECT_EQ(status().error, "Supervision refusée par Velmo (503).");
  EXPECT_EQ(status().next_retry_at_ms, health.next_upload_ms());
  EXPECT_FALSE(status().connected);

  care->set_health_answer({});
  clock->set_wall_ms(health.next_upload_ms());
  ASSERT_TRUE(pass(health));
  // One accepted upload clears the failures, so the next delay is the normal 300 seconds and a
  // later failure starts again from 30.
  EXPECT_EQ(health.consecutive_failures(), 0u);
  EXPECT_TRUE(status().connected);
  EXPECT_EQ(status().last_sent_at_ms, clock->now_ms());
  EXPECT_FALSE(status().error);
  EXPECT_EQ(health.next_upload_ms(), clock->now_ms() + 300'000);
  // The next upload tells the measured latency of the last accepted one, the status keeps
  // the collector's value.
  clock->advance(std::chrono::milliseconds(300'000));
  ASSERT_TRUE(pass(health));
  const Json next = *parse_json_strict(care->uploads().back().body);
  // The measured latency depends on the machine, so only its type is checked, not its value.
  EXPECT_TRUE(next["health"]["system"]["velmoLatencyMs"].is_number_unsigned());
  EXPECT_EQ(status().health->system->velmo_latency_ms, 7u);
}

TEST_F(HealthUploadTest, SharingOffUploadsOnceUntilThePreferencesChange) {
  // Set before the loop's first pass; the one upload that follows tells the server that sharing is
  // off.
  health_state(app).preferences.lock()->health_sharing_enabled = false;
  HealthLoop health = loop();
  ASSERT_TRUE(pass(health));
  ASSERT_EQ(care->uploads().size(), 1u);
  EXPECT_NE(care->uploads()[0].body.find(R"("health":null)"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::milliseconds(300'000));
    ASSERT_TRUE(pass(health));
  }
  EXPECT_EQ(care->uploads().size(), 1u) << "no further upload";
  // One collection in the first pass and three in the passes after it.
  EXPECT_EQ(collections, 4) << "collections go on";
  // Only the generation moves; sharing is still off and the clock stands still. The loop goes by
  // this number, so code that changes the preferences must raise it for the change to be sent at
  // once.
  health_state(app).preferences_generation.fetch_add(1);
  ASSERT_TRUE(pass(health));
  EXPECT_EQ(care->uploads().size(), 2u) << "a change of preferences uploads again at once";
  EXPECT_EQ(collections, 5);
}

TEST_F(HealthUploadTest, AlertsBecomeNotices) {
  // The cooldown is in seconds: one hour, far longer than the 300 seconds between the two passes
  // below.
  test::HealthAnswerKnobs knobs;
  knobs.cooldown = 3'600;
  knobs.alerts = *parse_json_strict(
      R"([{"id":"a1","type":"STORAGE_WARNING","volumeId":"Macintosh HD","severity":"WARNING","title":"x"},)"
      R"({"id":"a2","type":"PROTECTION_WARNING","volumeId":null,"severity":"CRITICAL"},)"
      R"({"id":"a3","type":"DEVICE_OFFLINE","severity":"WARNING"}])");
  care->set_health_answer(knobs);
  HealthLoop health = loop();
  ASSERT_TRUE(pass(health));
  {
    // The inner block lets the centre's lock go before the next pass, which works on the same
    // centre.
    auto center = health_state(app).center.lock();
    ASSERT_EQ(center->entries.size(), 2u) << "a type outside the catalogue gives no notice";
    // The alert that came second in the answer stands first in the centre.
    EXPECT_EQ(center->entries[0].title, "La protection de cet ordinateur est à vérifier.");
    EXPECT_EQ(center->entries[1].title, "L’espace disponible est à surveiller.");
    std::vector<std::string> keys;
    for (const auto& [key, at] : center->cooldowns) keys.push_back(key);
    // A cooldown is kept per device, alert type and volume. An alert without a volume leaves the
    // last part empty, hence the colon at the end of the first key.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"VR-TEST-1:PROTECTION_WARNING:", "VR-TEST-1:STORAGE_WARNING:Macintosh HD"}));
  }
  // The status keeps all three alerts, even the one whose type gives no notice.
  EXPECT_EQ(status().alerts.size(), 3u);
  EXPECT_EQ(notifier->shown().size(), 2u);

  // The same alerts within the answer's cooldown post nothing new; 201 alerts post none
  // and keep the last list.
  Json many = Json::array();
  // These alerts have another type than the two cooling down, so it is their number and not the
  // cooldown that keeps them silent.
  for (int i = 0; i < 201; ++i)
    many.push_back(Json{{"id", std::to_string(i)}, {"type", "BACKUP_FAILED"}, {"severity", "WARNING"}});
  knobs.alerts = many;
  care->set_health_answer(knobs);
  clock->advance(std::chrono::milliseconds(300'000));
  ASSERT_TRUE(pass(health));
  EXPECT_TRUE(status().connected) << "still accepted";
  EXPECT_EQ(status().alerts.size(), 3u);
  EXPECT_EQ(health_state(app).center.lock()->entries.size(), 2u);
}

TEST_F(HealthUploadTest, NotEnrolledLooksAgainIn30Seconds) {
  // Replaces the enrolment that the fixture's constructor installed with a successful read that
  // finds none, which is a different case from a read that fails.
  core::change_handoffs(app, [](core::Handoffs& h) {
    h.read_enrollment = [](const core::App&) {
      return std::expected<std::optional<core::EnrollmentState>, std::string>(std::nullopt);
    };
  });
  HealthLoop health = loop();
  ASSERT_TRUE(pass(health));
  // 30 seconds instead of 300, so a new enrolment is noticed soon.
  EXPECT_EQ(health.next_upload_ms(), clock->now_ms() + 30'000);
  EXPECT_TRUE(care->uploads().empty());
  EXPECT_EQ(journal_lines(), std::vector<std::string>{"COLLECT OK"});
  // The snapshot is collected and saved to disk even though there is nobody to send it to.
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "dudadu-health.json"));

  health_state(app).preferences.poison_for_test();
  EXPECT_FALSE(pass(health)) << "a poisoned preferences lock ends the loop";
}

}  // namespace
}  // namespace velmo::health
