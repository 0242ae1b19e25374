// Apply on texts: reading one value from each, writing the result.

#include <gtest/gtest.h>

#include <string>

#include "expr/jsonlogic/jsonlogic.h"
#include "json/reader.h"

namespace computed::expr::jsonlogic {
namespace {

TEST(ApplyTest, WritesTheResultAndALineBreak) {
  struct {
    const char* rule;
    const char* data;
    const char* written;
  } cases[] = {
      {R"({"+":[{"var":"var.t1"},{"*":[{"var":"var.t2"},2]}]})", R"({"var":{"t1":1.5,"t2":3},"node":{}})", "7.5\n"},
      // Only the first value of each text is read.
      {R"({"+": [1, 2]} {"+": [3]})", "{} trailing", "3\n"},
      {R"({"var": "a"})", "  {\"a\": 12}\n{\"a\": 2}", "12\n"},
      {R"({"var": "a"}x)", R"({"a": 1}])", "1\n"},
      {"5 6", "null", "5\n"},
      // A rule that is not an object is written back unchanged.
      {R"([1, {"var": "a"}])", R"({"a": 2})", "[1,{\"var\":\"a\"}]\n"},
      {R"("a<b")", "null", "\"a\\u003cb\"\n"},
      // The writer's rules: sorted keys, escaped HTML characters, plain floats.
      {R"({"set": [{"var": "o"}, "<", "&"]})", R"({"o": {"b": 1e-7, "a": 1e21}})",
       "{\"\\u003c\":\"\\u0026\",\"a\":1e+21,\"b\":1e-7}\n"},
      {R"({"cat": ["a\u2028", "\u00e9"]})", "null", "\"a\\u2028\u00e9\"\n"},
      {"{}", "null", "false\n"},
  };
  for (const auto& c : cases) {
    std::string sink;
    auto status = Apply(c.rule, c.data, sink);
    ASSERT_TRUE(status.ok()) << c.rule << ": " << status.error().Text();
    EXPECT_EQ(sink, c.written) << c.rule;
  }
}

TEST(ApplyTest, NothingForNaNOrInfinity) {
  for (const char* rule : {R"({"/": [1, 0]})", R"({"/": [0, 0]})", R"({"%": [1, 0]})", R"({"+": ["1e400"]})",
                           R"({"merge": [1, {"/": [1, 0]}]})"}) {
    std::string sink;
    auto status = Apply(rule, "null", sink);
    EXPECT_TRUE(status.ok()) << rule;
    EXPECT_EQ(sink, "") << rule;
  }
}

TEST(ApplyTest, ReadErrorsAndAborts) {
  struct {
    const char* rule;
    const char* data;
    const char* unreadable;  // the text whose reader error comes back; null for an abort
  } cases[] = {
      {"", "{}", ""},
      {"   ", "{}", "   "},
      {R"({"var": )", "{}", R"({"var": )"},
      {R"({"var": "a"})", "{\"a\": }", "{\"a\": }"},
      {R"({"var": "a"})", "", ""},
      {R"({"+": [1, true]})", "{}", nullptr},
      {R"({"var": "a.0"})", R"({"a": [1]})", nullptr},
  };
  for (const auto& c : cases) {
    std::string sink;
    auto status = Apply(c.rule, c.data, sink);
    ASSERT_FALSE(status.ok()) << c.rule;
    EXPECT_EQ(sink, "") << c.rule;
    if (c.unreadable == nullptr) {
      EXPECT_TRUE(IsAborted(status.error())) << c.rule;
    } else {
      EXPECT_FALSE(IsAborted(status.error())) << c.rule;
      EXPECT_EQ(status.error().Text(), json::Parse(c.unreadable).error().Text()) << c.rule;
    }
  }
}

}  // namespace
}  // namespace computed::expr::jsonlogic
