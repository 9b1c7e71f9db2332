#include "common/json.h"

#include <algorithm>
#include <string>
#include <vector>

#include <time.h>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(ParseJsonStrict, AcceptsOneValueAndKeepsMemberOrder) {
  const auto parsed = parse_json_strict(R"( {"z":1,"a":{"y":[true,null,"é"],"b":2.5},"m":-3} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(to_json_text(*parsed), R"({"z":1,"a":{"y":[true,null,"é"],"b":2.5},"m":-3})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(parse_json_strict("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse_json_strict("\"x\"").value(), Json("x"));
}

TEST(ParseJsonStrict, RefusesWhatALaxReaderWouldTake) {
  const std::vector<std::string> refused = {
      R"({"a":1,"a":2})",                     // duplicate member
      R"({"a":{"b":1,"b":1}})",               // duplicate member one level down
      R"([{"ok":1},{"x":[{"d":1,"d":2}]}])",  // duplicate deep inside arrays
      R"({"a":1} {"b":2})",                   // trailing value
      R"({"a":1}x)",                          // trailing garbage
      "{\"a\":\"\xC3\"}",                     // truncated UTF-8
      "{\"a\":\"\xFF\"}",                     // invalid UTF-8 byte
      "{\"\xED\xA0\x80\":1}",                 // encoded surrogate in a member name
      R"({"a":1,})",                          // trailing comma
      R"({'a':1})",                           // single quotes
      "",                                     // nothing
      R"({"a":NaN})",
      "[1,2",
      std::string("{}\0", 3),                // a NUL byte used to end the input early
      std::string("{\"a\":1}\0{\"b\"", 12),  // ...hiding what follows it
      std::string("[1,\0]", 5),
      std::string(513, '[') + std::string(513, ']'),  // deeper than any record goes
  };
  for (const std::string& text : refused) {
    const auto parsed = parse_json_strict(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
  // The same member name in sibling objects is not a duplicate.
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").has_value());
  EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1}})").has_value());
  // An escaped NUL inside a string is fine, and so is nesting up to the limit.
  EXPECT_EQ(parse_json_strict(R"("a\u0000b")").value(), Json(std::string("a\0b", 3)));
  const auto deep = parse_json_strict(std::string(512, '[') + std::string(512, ']'));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_EQ(to_json_text(*deep).size(), 1024u);
}

// An object's members are taken in linear time: a page message of many members costs the
// main loop what its size costs, not its size squared. Timed as a ratio of two sizes in this
// thread's processor time, the least of a few rounds each, so other work on the machine
// neither stretches one side nor lands on one side only. Both sizes outgrow the processor's
// caches, so other work on the machine's memory slows both alike; they are 16 times apart,
// and the limit, half the squared ratio, stays four times above the linear one (twice it on a
// quiet machine, the allocator's and the hash set's growth).
TEST(ParseJsonStrict, ManyMembersParseInLinearTimeAndADuplicateIsStillFound) {
  const auto object_of = [](std::size_t members, bool repeat_first) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += repeat_first ? "\"m0\":0}" : "\"end\":0}";
    return text;
  };
  const auto thread_seconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const auto seconds_for = [&](const std::string& text) {
    double least = 1e9;
    for (int round = 0; round < 5; ++round) {
      const double began = thread_seconds();
      const auto parsed = parse_json_strict(text);
      EXPECT_TRUE(parsed.has_value());
      least = std::min(least, thread_seconds() - began);
    }
    return least;
  };
  const std::string small = object_of(10'000, false);
  const std::string large = object_of(160'000, false);
  const double small_time = std::max(seconds_for(small), 1e-5);
  const double large_time = seconds_for(large);
  EXPECT_LT(large_time / small_time, 128)
      << "16 times the members took " << large_time / small_time << " times as long";

  const auto parsed = parse_json_strict(large);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 160'001u);
  EXPECT_EQ(parsed->begin().key(), "m0") << "the members keep their order";
  EXPECT_EQ((*parsed)["m159999"], 159'999);
  EXPECT_EQ(parse_json_strict(object_of(10'000, true)).error(), "duplicate member \"m0\"");
}

TEST(ToJsonText, IsCompactAndReplacesInvalidUtf8InsteadOfThrowing) {
  Json value = Json::object();
  value["name"] = "caf\xE9";
  value["list"] = Json::array({1, "two"});
  EXPECT_EQ(to_json_text(value), "{\"name\":\"caf\xEF\xBF\xBD\",\"list\":[1,\"two\"]}");
}

}  // namespace
}  // namespace velmo
