// The wrapper's three outcomes and its two messages.

#include <gtest/gtest.h>

#include <string>

#include "expr/jsonlogic/recover.h"
#include "json/reader.h"
#include "util/format.h"

namespace computed::expr::jsonlogic {
namespace {

// The number takes the wrapper's shortcut, while text and list are read back from what was
// written. The infinite result is a number as well, but nothing was written for it, so it reaches
// the reader and fails there.
TEST(RecoverTest, Outcomes) {
  // The reader's own messages are fetched here, so that the table fixes only the wrapper's wording
  // around them.
  const std::string unreadable_rule = json::Parse("{\"+\": [").error().Text();
  const std::string empty_result = json::Parse("").error().Text();
  struct {
    const char* title;
    const char* rule;
    const char* data;
    const char* value;    // JSON of the expected value
    bool completed;
    std::string error;    // empty: none
    const char* written;  // what Apply wrote
  } cases[] = {
      {"value", R"({"+": [{"var": "var.t1"}, 1]})", R"({"var": {"t1": 1.5}, "node": {}})", "2.5", true, "", "2.5\n"},
      {"text", R"({"cat": ["a", {"var": "node.name"}]})", R"({"var": {}, "node": {"name": "泵"}})", "\"a泵\"", true, "",
       "\"a泵\"\n"},
      {"list", R"({"merge": [[1], 2]})", "{}", "[1, 2]", true, "", "[1,2]\n"},
      {"unreadable rule", "{\"+\": [", "{}", "null", true,
       util::Format("动态属性计算规则计算公式计算失败:%s", unreadable_rule), ""},
      {"infinite result", R"({"/": [1, 0]})", "{}", "null", true,
       util::Format("动态属性计算规则计算公式解码计算结果失败:%s", empty_result), ""},
      {"broken off", R"({"+": [1, true]})", "{}", "null", false, "", ""},
      {"limit crossed", R"({"!": {"!": {"!": {"!": 0}}}})", "{}", "null", false, "", ""},
  };
  for (const auto& c : cases) {
    // The stale content must be replaced in every outcome, with an empty text when nothing was
    // written.
    std::string written = "stale";
    // Four nested negations cross this depth, while the other rows stay within it.
    Limits limits{.max_depth = 3};
    auto result = jsonlogicApplyWithRecoverInterface(c.rule, c.data, limits, &written);
    EXPECT_EQ(result.value, *json::Parse(c.value)) << c.title;
    EXPECT_EQ(result.completed, c.completed) << c.title;
    if (c.error.empty()) {
      EXPECT_FALSE(result.error.has_value()) << c.title << ": " << result.error->Text();
    } else {
      // Stops the test before an absent error is dereferenced.
      ASSERT_TRUE(result.error.has_value()) << c.title;
      EXPECT_EQ(result.error->Text(), c.error) << c.title;
    }
    EXPECT_EQ(written, c.written) << c.title;
  }
}

}  // namespace
}  // namespace computed::expr::jsonlogic
