/*
 * Compares formatted messages with exact expected texts, then checks the error and result types
 * that carry such messages. The formatter tests are tables, so a new case is one more row. The
 * error tests cover the stack, the cause and the typed detail.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/result.h"

namespace computed::util {
namespace {

TEST(FormatTest, Verbs) {
  Error cause("dial tcp: refused");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("启动实时数据订阅错误: %s", cause), "启动实时数据订阅错误: dial tcp: refused"},
      {Format("%d items", 42), "42 items"},
      {Format("%d", -7LL), "-7"},
      {Format("%v|%v", true, std::string("x")), "true|x"},
      {Format("%s", "text"), "text"},
      {Format("100%%"), "100%"},
      {Format("%x", 255), "ff"},
      {Format("%w", cause), "dial tcp: refused"},
      {Format("a %s b"), "a %!s(MISSING) b"},
      {Format("a", 1), "a%!(EXTRA 1)"},
      {Format("%q", 1), "%q%!(EXTRA 1)"},
  };
  // The last rows pin the mismatch rules: a missing argument is named in place, a surplus one is
  // appended, and the unknown "%q" stays in the text without using its argument, which then counts
  // as extra.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, FloatsLikeTheMessageTexts) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},          {100, "100"},       {-2.5, "-2.5"},        {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.000015, "1.5e-05"},
      {0.1, "0.1"},      {1e21, "1e+21"},    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {-0.0, "-0"},
  };
  // The rows sit on both sides of the switch to exponent form: 123456 stays plain while 1e6 does
  // not, and 0.0001 stays plain while 0.000015 does not.
  for (const auto& c : cases) EXPECT_EQ(Format("%v", c.value), c.want) << c.value;
}

TEST(FormatTest, VerboseErrorCarriesStack) {
  Error error = Error("boom").WithStack();
  std::string plain = Format("%v", error);
  std::string verbose = Format("%+v", error);
  EXPECT_EQ(plain, "boom");
  // With start position 0, rfind can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(verbose.rfind("boom\n", 0), 0u);
  EXPECT_GT(verbose.size(), plain.size() + 10);
}

struct Detail {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseAndDetail) {
  Error root = Error("root").WithDetail(Detail{7});
  Error wrapped = Wrapf(root, "outer: %s", root);
  EXPECT_EQ(wrapped.Text(), "outer: root");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "root");
  // The detail was attached to root only, so As must reach it through the cause.
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 7);
  EXPECT_EQ(Error("x").As<Detail>(), nullptr);
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error("no");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
  EXPECT_EQ(bad.value_or(9), 9);
  Status fine = Ok();
  Status failed = Error("f");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace computed::util
