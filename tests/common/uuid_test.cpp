#include "common/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Uuid, Version4FormatAndVariantBits) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::optional<std::string> id = uuid_v4();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, SimpleFormIsThirtyTwoHexDigits) {
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> id = uuid_v4_simple();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
  }
}

}  // namespace
}  // namespace velmo
