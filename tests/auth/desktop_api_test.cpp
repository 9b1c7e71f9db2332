// The desktop-API conventions: URLs, the header set, the space header, and how answers are
// read (the 1 MiB cap, the refusal detail read only as far as it needs).
#include <string>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "auth/desktop_api.h"
#include "core/server_origin.h"

namespace velmo::account_test {
namespace {

using namespace auth;

// Checks the desktop-API helpers in two ways. The conventions tests call the header, URL and text
// functions directly on built values. AnswerReadTest sends real requests to the local provider
// through send_desktop_request, whose callback chooses how much of the body is read, and then
// hands the answer to read_json_answer or looks at its raw fields. A body over the limit still
// counts as an answer at the sending step and is refused when it is read as JSON.
TEST(DesktopApiConventionsTest, SpaceHeaderValueSendsPersonalAndClientSpacesOnly) {
  // The match is case-sensitive. "client:" with nothing after it is passed on as it is, while an
  // unknown or absent space gives no header rather than an error.
  const struct {
    std::optional<std::string> space;
    std::optional<std::string> header;
  } cases[] = {
      {"personal", "personal"},   {"client:", "client:"},       {"client:A-b_9", "client:A-b_9"},
      {"Client:x", std::nullopt}, {"pro:abc", std::nullopt},    {"admin", std::nullopt},
      {"Personal", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(space_header_value(c.space), c.header) << c.space.value_or("(none)");
}

TEST(DesktopApiConventionsTest, UrlAndHeadersAreJoinedInTheirOrder) {
  EXPECT_EQ(desktop_api_url("https://h.test:8443", "client/speedtests"),
            "https://h.test:8443/api/desktop/v1/client/speedtests");
  http::Request request;
  add_desktop_headers(request, std::string_view("tok"), std::string_view("personal"));
  // Comes after add_desktop_headers() because the expected list below has content-type last.
  set_json_body(request, "{}");
  const http::Headers expected = {{"authorization", "Bearer tok"},
                                  {"x-velmo-dudadu-version", "0.5.3"},
                                  {"x-velmo-dudadu-environment", "production"},
                                  {"x-velmo-space", "personal"},
                                  {"content-type", "application/json"}};
  EXPECT_EQ(request.headers, expected);
  http::Request exchange;
  add_desktop_headers(exchange, std::nullopt);
  EXPECT_EQ(exchange.headers.size(), 2u) << "the code exchange carries only version and environment";
}

TEST(DesktopApiConventionsTest, RefusalDetailKeeps400CharactersAsTheyAre) {
  DesktopAnswer answer;
  answer.body = std::string(1000, 'x');
  EXPECT_EQ(refusal_detail(answer), std::string(400, 'x'));
  // Blanks around real text stay. Blankness decides only whether the fallback text is used, as the
  // next cases show.
  answer.body = "  é  ";
  EXPECT_EQ(refusal_detail(answer), "  é  ") << "leading and trailing blanks kept";
  for (const char* blank : {"", "   ", "\n\t"}) {
    answer.body = blank;
    EXPECT_EQ(refusal_detail(answer), "Aucun détail retourné.");
  }
  answer.body = "abc\xff";
  EXPECT_EQ(refusal_detail(answer), "abc\xEF\xBF\xBD") << "an invalid byte turns into U+FFFD";
  answer.body = "partial";
  // The body still holds "partial", but a failed read makes the detail fall back instead of
  // showing a cut text.
  answer.read_failed = true;
  EXPECT_EQ(refusal_detail(answer), "Aucun détail retourné.");
}

TEST(DesktopApiConventionsTest, ServerErrorTextIsTheStringMemberCutTo250Characters) {
  EXPECT_EQ(server_error_text(Json{{"error", std::string(300, 'e')}}, "x"), std::string(250, 'e'));
  // Each "é" takes two bytes in UTF-8, so 300 of them are 600 bytes. The cut keeps 250 characters,
  // which is 500 bytes; counting bytes would have kept 125.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  std::string first;
  for (int i = 0; i < 250; ++i) first += "é";
  EXPECT_EQ(server_error_text(Json{{"error", accents}}, "x"), first) << "never a broken character";
  EXPECT_EQ(server_error_text(Json{{"error", 42}}, "fallback"), "fallback");
  EXPECT_EQ(server_error_text(Json::array(), "fallback"), "fallback");
  // An empty string is still a string member and is returned as it is, unlike refusal_detail(),
  // which replaces a blank body with its fallback.
  EXPECT_EQ(server_error_text(Json{{"error", ""}}, "fallback"), "");
}

class AnswerReadTest : public AccountFixture {
 protected:
  std::expected<DesktopAnswer, std::string> get(std::string path, BodyRead read) {
    auto client = core::build_http_client();
    EXPECT_TRUE(client.has_value());
    http::Request request = core::new_backend_request("GET", provider->origin() + path);
    // The callback is given the status and ignores it, so the reading mode chosen by the test
    // applies to any answer.
    return run(send_desktop_request(app, *client, std::move(request), [read](std::uint16_t) { return read; }));
  }
};

TEST_F(AnswerReadTest, AJsonAnswerOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  // A JSON string of limit bytes in all: two quotes around limit - 2 letters.
  const std::string at_limit = "\"" + std::string(answer_body_limit - 2, 'a') + "\"";
  provider->script("GET", "/limit", {.body = at_limit});
  // A trailing space is valid JSON, so the size is the one reason left to refuse this body.
  provider->script("GET", "/over", {.body = at_limit + " "});
  auto answer = get("/limit", BodyRead::Json);
  ASSERT_TRUE(answer.has_value());
  auto value = read_json_answer(*answer);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->get_ref<const std::string&>().size(), answer_body_limit - 2);
  // The send succeeds even though the body is too large. The refusal appears when the answer is
  // read as JSON.
  auto over = get("/over", BodyRead::Json);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(read_json_answer(*over).error(), "Réponse Velmo trop volumineuse.");
}

TEST_F(AnswerReadTest, EmptyOrNonJsonBodiesAreIncorrect) {
  provider->script("GET", "/empty", {.status = 204});
  // A 204 without a body and a 500 with HTML give the same text: what counts here is that the body
  // is not JSON, not the status.
  provider->script("GET", "/html", {.status = 500, .body = "<html></html>", .content_type = "text/html"});
  for (const char* path : {"/empty", "/html"}) {
    auto answer = get(path, BodyRead::Json);
    ASSERT_TRUE(answer.has_value()) << path;
    EXPECT_EQ(read_json_answer(*answer).error(), "Réponse Velmo incorrecte.") << path;
  }
}

TEST_F(AnswerReadTest, ARefusedAnswerIsReadOnlyAsFarAsItsDetailNeeds) {
  provider->stream("GET", "/huge", 50'000'000);
  auto answer = get("/huge", BodyRead::Detail);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), refusal_detail_bytes);
  // Stopping at the byte limit is deliberate and is not reported as a failed read, so
  // refusal_detail() can use what was kept.
  EXPECT_FALSE(answer->read_failed);
  // The bound is far above the detail's size because the provider may already have written data
  // into the socket buffers when the client stops reading.
  EXPECT_LT(provider->streamed_bytes(), 10'000'000u) << "the rest of the body is left unread";
}

TEST_F(AnswerReadTest, AnAnswerWhoseBodyDoesNotMatterIsNotRead) {
  provider->script("GET", "/skip", {.status = 401, .body = "secret detail"});
  auto answer = get("/skip", BodyRead::Skip);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);
  EXPECT_TRUE(answer->body.empty());
}

TEST_F(AnswerReadTest, ASendWithoutAnAnswerIsTheClientsDescription) {
  // Kept before the stop, so the request aims at an address where the provider no longer answers.
  const std::string origin = provider->origin();
  provider->stop();
  auto client = core::build_http_client();
  auto answer = run(send_desktop_request(app, *client, core::new_backend_request("GET", origin + "/x"),
                                         [](std::uint16_t) { return BodyRead::Json; }));
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
}

}  // namespace
}  // namespace velmo::account_test
