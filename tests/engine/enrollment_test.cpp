// Enrolment: the record's bytes and readers, and the enrolment against the local provider
// (what is sent, what is refused before anything is sent, what a bad answer leaves).
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text.h"
#include "core/dispatcher.h"
#include "engine/device_key.h"
#include "engine/enrollment.h"
#include "platform/fake/system_probe.h"

namespace velmo::agent_test {
namespace {

using namespace engine;

// Checks how an enrolment record is written, read and obtained. The first test works on bytes
// alone; the fixture tests then run enroll_agent against the local provider and look at three
// places afterwards: the request received, the record file and the device key file. A successful
// enrolment leaves both files, a refusal leaves no record, and the key may outlive a failed
// attempt. The last tests cover loading a stored record and the French text chosen for a file
// failure, which ends up inside the loading errors.
TEST(EnrollmentRecordTest, TheFileFormIsExactAndEveryJsonFormReads) {
  const core::EnrollmentState record{"dev \"1\"", "https://127.0.0.1:29300", std::string(60, 'P')};
  EXPECT_EQ(write_enrollment_record(record),
            "{\n  \"deviceId\": \"dev \\\"1\\\"\",\n  \"serverBase\": "
            "\"https://127.0.0.1:29300\",\n  \"publicKey\": \"" +
                std::string(60, 'P') + "\"\n}");
  auto back = parse_enrollment_record(write_enrollment_record(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->device_id, record.device_id);
  // Member order is free and unknown members are skipped.
  EXPECT_TRUE(
      parse_enrollment_record(R"( {"publicKey":"k","extra":[1],"serverBase":"o","deviceId":"d"} )").has_value());
  // The array form is positional: device id, server origin, public key.
  EXPECT_EQ(parse_enrollment_record(R"(["d","o","k"])")->public_key, "k");
  // In turn: a missing member, a repeated member, a number where a string belongs, an array one
  // element short, text after the closing brace, and nothing at all. A repeated member is refused
  // even though both values agree.
  for (const char* bad :
       {R"({"deviceId":"d","serverBase":"o"})", R"({"deviceId":"d","deviceId":"d","serverBase":"o","publicKey":"k"})",
        R"({"deviceId":1,"serverBase":"o","publicKey":"k"})", R"(["d","o"])",
        R"({"deviceId":"d","serverBase":"o","publicKey":"k"}x)", ""}) {
    EXPECT_FALSE(parse_enrollment_record(bad).has_value()) << bad;
  }
  // The empty string passes because only the digits are judged here. The length is a separate
  // condition: the 63 valid digits in the refusal cases below are still turned down.
  EXPECT_TRUE(is_hex_code(""));
  EXPECT_TRUE(is_hex_code("09afAF"));
  EXPECT_FALSE(is_hex_code("g"));
}

class EnrollmentTest : public AgentFixture {
 protected:
  // Counts by path, so that a request to another route cannot disturb the checks that nothing was
  // sent for enrolment.
  std::size_t enroll_requests() const {
    std::size_t count = 0;
    for (const auto& request : provider->requests()) count += request.path == "/api/agent/enroll";
    return count;
  }
};

TEST_F(EnrollmentTest, AnUpperCasePaddedCodeEnrolsAndWritesTheRecord) {
  std::string upper = code_a;
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each argument carries something to be normalised: a final slash on the origin, capitals and
  // white space around the code, spaces around the name. The checks below expect the bare origin,
  // the lower-case code and the trimmed name.
  auto enrolled = enroll_agent(app, provider->origin() + "/", "  " + upper + "\n", std::string("  Poste  "));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  EXPECT_EQ(enrolled->device_id, "device-1");
  EXPECT_EQ(enrolled->server_base, provider->origin());
  EXPECT_EQ(read(enrollment_record_name), write_enrollment_record(*enrolled));

  const auto request = provider->last_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header("content-type"), "application/json");
  // The request carries its signature in the body, not in the headers.
  EXPECT_FALSE(request->header("authorization").has_value());
  EXPECT_FALSE(request->header("x-agent-signature").has_value());
  const Json body = *parse_json_strict(request->body);
  // The keys are read by position, because their order in the body is part of the check.
  EXPECT_EQ(
      to_json_text(Json(std::vector<std::string>{body.begin().key(), std::next(body.begin()).key(),
                                                 std::next(body.begin(), 2).key(), std::next(body.begin(), 3).key()})),
      R"(["token","publicKey","signature","name"])");
  EXPECT_EQ(body["token"], code_a);
  EXPECT_EQ(body["name"], "Poste");
  EXPECT_EQ(body["signature"].get<std::string>().size(), 88u);
  ASSERT_EQ(agent_api->devices().size(), 1u);

  auto loaded = load_agent_enrollment(app);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The key kept on disk must be the one the provider was given, or the stored record would not
  // match the registered device.
  EXPECT_EQ((*loaded)->public_key, body["publicKey"]);
  // The code has been used up by now, yet the answer names the existing association and not a
  // refused code: the stored record is what decides.
  EXPECT_EQ(enroll_agent(app, provider->origin(), code_a, std::nullopt).error(),
            "Cet appareil est déjà associé à Velmo.");
}

TEST_F(EnrollmentTest, RefusalsBeforeTheNetworkSendNothing) {
  const struct {
    std::string base;
    std::string code;
    std::optional<std::string> name;
    std::string error;
    // Whether the device key file exists after the refusal, which shows how far the enrolment got
    // before it stopped.
    bool key_made;
  } cases[] = {
      {provider->origin(), code_a.substr(1), std::nullopt, "Le code d'association Velmo est invalide.", false},
      {provider->origin(), code_a + "a", std::nullopt, "Le code d'association Velmo est invalide.", false},
      {provider->origin(), "g" + code_a.substr(1), std::nullopt, "Le code d'association Velmo est invalide.", false},
      {"http://127.0.0.1:1", code_a, std::nullopt,
       "Velmo Remote exige une origine HTTPS valide ; HTTP local est réservé au développement.", false},
      {provider->origin() + "/x", code_a, std::nullopt,
       "Velmo Remote exige une origine HTTPS valide ; HTTP local est réservé au développement.", false},
      {"https://autre.velmo.fr", code_a, std::nullopt,
       "L’association appartient à un autre environnement Velmo. Utilisez la version correspondante.", false},
      {provider->origin(), code_a, std::string(101, 'n'), "Le nom de l'appareil est trop long.", true},
  };
  // The cases share one data folder, so a key made by one would still be there for the next. The
  // overlong name, refused only after the key exists, therefore has to stay last. The codes tried
  // have 63 and 65 digits, then 64 characters with one that is not hexadecimal; the name is one
  // byte over 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + c.base);
    EXPECT_EQ(enroll_agent(app, c.base, c.code, c.name).error(), c.error);
    EXPECT_EQ(std::filesystem::exists(file(device_key_name)), c.key_made);
  }
  // Checked once after the loop, so it covers the whole table, including the case that had already
  // made a key.
  EXPECT_EQ(enroll_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file(enrollment_record_name)));
}

TEST_F(EnrollmentTest, BadAnswersStoreNothing) {
  // Only status 201 counts as success: 200 is answered with the refusal text. With 201 the body
  // decides, and an identifier made of spaces alone counts as absent.
  const struct {
    int status;
    std::optional<std::string> body;
    std::string error;
  } cases[] = {
      {200, std::nullopt, "L'association a été refusée par Velmo. Vérifiez que le code est valide et non expiré."},
      {201, R"({"deviceId":"   "})", "Velmo n'a retourné aucun identifiant d'appareil."},
      {201, R"({"deviceId":"a","deviceId":"b"})", "Réponse d'association Velmo invalide : "},
      {201, R"({"deviceId":"a"} trailing)", "Réponse d'association Velmo invalide : "},
      {201, R"({"id":"a"})", "Réponse d'association Velmo invalide : missing field `deviceId`"},
      // A record the reader would refuse is never stored.
      {201, R"({"deviceId":")" + std::string(70'000, 'd') + R"("})",
       "Réponse d'association Velmo invalide : identifiant d'appareil trop long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The provider takes a code once, so it is offered again for each round; otherwise a later
    // case would fail on the code and not on its scripted answer.
    agent_api->add_code(code_a);
    agent_api->set_enroll_status(c.status);
    agent_api->set_enroll_body(c.body);
    const auto answer = enroll_agent(app, provider->origin(), code_a, std::nullopt);
    ASSERT_FALSE(answer.has_value());
    // Only the start is compared, since a parser's own detail may follow the colon.
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    EXPECT_FALSE(std::filesystem::exists(file(enrollment_record_name)));
  }
  // A fresh code later reuses the same key.
  agent_api->add_code(code_a);
  agent_api->set_enroll_status(201);
  agent_api->set_enroll_body(R"({"deviceId":" spaced "})");
  auto enrolled = enroll_agent(app, provider->origin(), code_a, std::nullopt);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  // The surrounding spaces are kept. Blankness is tested on the identifier, but what gets stored
  // is the provider's value unchanged.
  EXPECT_EQ(enrolled->device_id, " spaced ");
  const auto devices = agent_api->devices();
  // The provider also registered devices during the rounds that failed on this side. The first and
  // last entries sharing one public key shows that the failures did not cause a new key to be
  // made.
  ASSERT_GE(devices.size(), 2u);
  EXPECT_EQ(devices.front().public_key, devices.back().public_key);
}

TEST_F(EnrollmentTest, AnUnknownCodeIsRefusedByTheProviderAndAnOversizedAnswerIsUnreadable) {
  // Well formed, so it passes the local checks and reaches the provider, which was never given it.
  const std::string unknown(64, 'c');
  EXPECT_EQ(enroll_agent(app, provider->origin(), unknown, std::nullopt).error(),
            "L'association a été refusée par Velmo. Vérifiez que le code est valide et non expiré.");
  // Replaces the provider's own route with a 201 whose identifier alone is 2 MiB. The body is
  // valid JSON, so it is the size that makes the answer unusable.
  provider->route("POST", "/api/agent/enroll", [](const httplib::Request&, httplib::Response& response) {
    response.status = 201;
    response.set_content(R"({"deviceId":")" + std::string(2 * 1024 * 1024, 'd') + "\"}", "application/json");
  });
  EXPECT_TRUE(enroll_agent(app, provider->origin(), code_a, std::nullopt)
                  .error()
                  .starts_with("Réponse d'association Velmo invalide : "));
  EXPECT_FALSE(std::filesystem::exists(file(enrollment_record_name)));
}

TEST_F(EnrollmentTest, TheDeviceNameFallsBackToTheComputerNameCutOnACharacterBoundary) {
  auto probe = std::make_shared<platform::FakeSystemProbe>();
  app.provide<platform::SystemProbe>(probe);
  EXPECT_EQ(enrollment_device_name(app, std::nullopt), "Mac");
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so the name is 200 bytes long. The limit counts bytes: 100
  // of them remain, which is 50 whole characters.
  for (int i = 0; i < 100; ++i) wide += "é";
  probe->name = wide;
  const std::string cut = enrollment_device_name(app, std::nullopt);
  EXPECT_EQ(cut.size(), 100u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(enrollment_device_name(app, std::string("Mon poste")), "Mon poste");
}

TEST_F(EnrollmentTest, StoredRecordsAreCheckedAgainstThisBuildsOrigin) {
  // No file is a success holding nothing, unlike a record that exists but cannot be used, which is
  // an error.
  EXPECT_EQ(load_agent_enrollment(app).value(), std::nullopt);
  write(enrollment_record_name, R"({"deviceId":"d","serverBase":"https://autre.velmo.fr","publicKey":"k"})");
  EXPECT_EQ(load_agent_enrollment(app).error(),
            "L’association appartient à un autre environnement Velmo. Utilisez la version correspondante.");
}

// A record that cannot be used says why in French, one text per cause, never the reader's
// or the system's English.
TEST_F(EnrollmentTest, AnUnusableRecordSaysItsCauseInFrench) {
  // The 70,000 spaces would also fail as JSON, yet the answer speaks of the size: that limit
  // applies before any parsing.
  const struct {
    std::string content;
    std::string text;
  } cases[] = {
      {R"({"deviceId":"d","serverBase":")" + provider->origin() + R"("})",
       "Association Velmo locale invalide : contenu d’une autre forme"},
      {"{\"deviceId\": \"d\", \"serverBase\"", "Association Velmo locale invalide : contenu JSON invalide"},
      {"", "Association Velmo locale invalide : contenu JSON invalide"},
      {std::string(70'000, ' '), "Impossible de lire l'association Velmo : fichier trop volumineux"},
  };
  for (const auto& c : cases) {
    write(enrollment_record_name, c.content);
    EXPECT_EQ(load_agent_enrollment(app).error(), c.text) << c.content.substr(0, 40);
  }
  // The file left by the loop has to go first, since a directory cannot be created over it.
  std::filesystem::remove(file(enrollment_record_name));
  std::filesystem::create_directory(file(enrollment_record_name));
  EXPECT_EQ(load_agent_enrollment(app).error(), "Impossible de lire l'association Velmo : un dossier est à sa place");
}

TEST(FileFailureDetailTest, EachCauseHasItsOwnFrenchText) {
  using Kind = FileError::Kind;
  // Builds the errors from portable codes, so the table does not depend on a system's own numbers.
  const auto io = [](std::errc code) { return FileError{Kind::Io, std::make_error_code(code)}; };
  // Several causes share a text on purpose: a missing file reads the same whether it comes as its
  // own kind or as a system code, and both permission codes say "accès refusé". An Io error with
  // no code falls back to "erreur du disque".
  const struct {
    FileError error;
    std::string_view text;
  } cases[] = {
      {FileError{Kind::NotFound, {}}, "emplacement introuvable"},
      {FileError{Kind::TooLarge, {}}, "fichier trop volumineux"},
      {io(std::errc::no_such_file_or_directory), "emplacement introuvable"},
      {io(std::errc::permission_denied), "accès refusé"},
      {io(std::errc::operation_not_permitted), "accès refusé"},
      {io(std::errc::is_a_directory), "un dossier est à sa place"},
      {io(std::errc::too_many_symbolic_link_levels), "un lien symbolique est à sa place"},
      {io(std::errc::invalid_argument), "ce n’est pas un fichier ordinaire"},
      {io(std::errc::file_too_large), "fichier trop volumineux"},
      {io(std::errc::no_space_on_device), "disque plein"},
      {io(std::errc::read_only_file_system), "disque en lecture seule"},
      {io(std::errc::io_error), "erreur du disque"},
      {FileError{Kind::Io, {}}, "erreur du disque"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_failure_detail(c.error), c.text) << c.error.message();
}

}  // namespace
}  // namespace velmo::agent_test
