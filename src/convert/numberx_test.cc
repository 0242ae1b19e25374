/*
 * Checks the number test and the conversions with tables of accepted, rejected and boundary
 * inputs. The two tests that expect a util::Result share NumberCase and ExpectNumber, which
 * compare either the number or the exact error text. TruncateToInt64 returns a plain integer and
 * is compared directly.
 */
#include "convert/numberx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace computed::convert {
namespace {

using json::Array;
using json::MakeObject;
using json::Object;
using json::Value;

constexpr const char* kEmpty = "该字段值为空";
constexpr const char* kNotNumber = "该字段不是数字";

TEST(IsNumberTest, PlainDecimalsOnly) {
  struct Case {
    const char* text;
    bool want;
  };
  // Only the form of the text counts: leading zeros pass, and so do thirty digits, far more than a
  // 64-bit integer holds. The rows with a line break before or after 12 guard the anchoring at
  // both ends.
  const Case cases[] = {
      {"12", true},
      {"-0.5", true},
      {"0", true},
      {"007", true},
      {"123456789012345678901234567890", true},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e3", false},
      {"", false},
      {" 1", false},
      {"1 ", false},
      {"12\n", false},
      {"\n12", false},
      {"-", false},
      {"--1", false},
      {"1.2.3", false},
      {"1,5", false},
      {"0x1F", false},
      {"NaN", false},
      {"\xd9\xa1\xd9\xa2", false},          // Arabic-Indic digits
      {"\xef\xbc\x91\xef\xbc\x92", false},  // full-width digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNumber(c.text), c.want) << '"' << c.text << '"';
  }
}

// A row whose `want` is nullopt must also set `error`, since ExpectNumber compares the failure
// text with it.
struct NumberCase {
  const char* name;
  Value value;
  std::optional<double> want;  // nullopt: fails
  const char* error = nullptr;
};

// The ASSERTs keep a result from being read as a number when it failed, or as an error when it
// succeeded. They return only from this helper, so the caller's loop goes on with the next row.
void ExpectNumber(const util::Result<double>& got, const NumberCase& c) {
  if (c.want.has_value()) {
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.name;
  } else {
    ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST(GetFloatNumberTest, AcceptsSignedIntegersAndFloatsOnly) {
  // The signed maximum, 2^63 - 1, has no exact double; both the conversion and the literal in the
  // row round to 2^63, so they compare equal. The unsigned 5 fails although a signed 5 would pass:
  // the kind decides, not the magnitude.
  const NumberCase cases[] = {
      {"double", 2.5, 2.5},
      {"signed", -7, -7.0},
      {"signed maximum", std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"float32", 0.5f, 0.5},
      {"float32 widened exactly", 0.1f, 0.100000001490116119384765625},
      {"null", nullptr, std::nullopt, kEmpty},
      {"numeric text", "12", std::nullopt, kNotNumber},
      {"empty text", "", std::nullopt, kNotNumber},
      {"unsigned", 5u, std::nullopt, kNotNumber},
      {"boolean", true, std::nullopt, kNotNumber},
      {"list", Array{1.0}, std::nullopt, kNotNumber},
      {"map", MakeObject({{"v", 1.0}}), std::nullopt, kNotNumber},
  };
  for (const NumberCase& c : cases) ExpectNumber(GetFloatNumber(c.value), c);
}

TEST(TruncateToInt64Test, IntegerPartSaturatedToTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Truncation goes toward zero, so -90.7 gives -90 and not -91. The literal 9007199254740993.0
  // lies halfway between two doubles and is rounded to the even one, ending in 992, before the
  // function sees it. The rows around 2^63 pin the limit: the double just below it, 1024 less, is
  // still converted exactly, and 2^63 itself saturates.
  const struct {
    double value;
    int64_t want;
  } cases[] = {
      {90.7, 90},
      {-90.7, -90},
      {0.9, 0},
      {-0.0, 0},
      {9007199254740993.0, 9007199254740992},  // the double nearest 2^53 + 1
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax},                  // 2^63
      {-9223372036854775808.0, kMin},                 // -2^63 itself fits
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt64(c.value), c.want) << c.value;
}

TEST(GetFloat64NumberFromMongoDBTest, LooksUpTheKeyThenConverts) {
  const Object document =
      MakeObject({{"value", 3.5}, {"time", 1700000000123LL}, {"n", nullptr}, {"s", "1"}, {"u", 1u}});
  // The `{}` in each row leaves NumberCase::value at its default; the input comes from `document`
  // by key, and ExpectNumber does not read that field. A null member and a missing key expect the
  // same error text, so the text does not tell them apart.
  const struct {
    const char* key;
    NumberCase expect;
  } cases[] = {
      {"value", {"double", {}, 3.5}},
      {"time", {"signed", {}, 1700000000123.0}},
      {"n", {"null", {}, std::nullopt, kEmpty}},
      {"missing", {"absent key", {}, std::nullopt, kEmpty}},
      {"s", {"text", {}, std::nullopt, kNotNumber}},
      {"u", {"unsigned", {}, std::nullopt, kNotNumber}},
  };
  for (const auto& c : cases) ExpectNumber(GetFloat64NumberFromMongoDB(document, c.key), c.expect);
}

}  // namespace
}  // namespace computed::convert
