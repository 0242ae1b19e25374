/*
 * Tests the JSON library from both ends: texts parsed into values, values and records written out,
 * and records filled through their field tables. The reader tests run the plain reader and the
 * full simdjson reader on the same texts and compare the results; the number test for writing does
 * the same with AppendNumber and std::to_chars. The record tests share two structs, Sample and the
 * Inner nested in it, and often check a decoded record by marshaling it again. Random inputs come
 * from fixed seeds, so a failure shows up again on the next run of the same build.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "json/dom.h"
#include "json/fields.h"
#include "json/node.h"
#include "json/plain_reader.h"
#include "json/reader.h"
#include "json/writer.h"

namespace computed::json {
namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value; after a
// failed write the caller goes on with "".
std::string MustMarshal(const Value& v) {
  auto text = Marshal(v);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

TEST(ReaderTest, NumbersAreDoublesAndLastDuplicateWins) {
  // Five members are written and four kept, since "a" comes twice. "c" has 23 digits, more than a
  // 64-bit integer holds, and must still become the nearest double.
  auto v = Parse(R"({"a":1,"b":-0,"c":12345678901234567890123,"a":2.5,"d":[true,null,"x"]})");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  ASSERT_NE(v->Find("a")->get_if<double>(), nullptr);
  EXPECT_EQ(v->Find("a")->as_double(), 2.5);
  EXPECT_TRUE(std::signbit(v->Find("b")->as_double()));
  EXPECT_EQ(v->Find("c")->as_double(), 12345678901234567890123.0);
  EXPECT_EQ(v->Find("d")->as_array().size(), 3u);
  EXPECT_EQ(v->as_object().size(), 4u);
}

TEST(ReaderTest, MalformedInputIsAnError) {
  for (const char* text : {"", "  ", "{", "{\"a\":}", "[1,]", "{} x", "nul", "\"unterminated", "{'a':1}"}) {
    EXPECT_FALSE(Parse(text).ok()) << text;
  }
  // Blanks around the value are allowed, and a bare scalar is a whole text; "{} x" above fails
  // because something follows the value.
  EXPECT_TRUE(Parse(" 3 ").ok());
}

// 2e-0 ends in the characters "-0" although the number is 2, and 1.5E-01 contains them too, so
// finding "-0" in the text is not enough to call a number negative zero.
TEST(ReaderTest, AnExponentOfMinusZeroIsNoNegativeZero) {
  // Not plain (an escape): read by the full reader.
  auto v = Parse(R"(["\u00e9", 2e-0, -0, 1.5E-01])");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->as_array()[1].as_double(), 2.0);
  EXPECT_TRUE(std::signbit(v->as_array()[2].as_double()));
  EXPECT_EQ(v->as_array()[3].as_double(), 0.15);
}

// What the full reader alone makes of `text`.
util::Result<Value> FullRead(std::string_view text) {
  // dom has to live until ToValue has built the result: root is valid only that long, and for
  // small texts only until the next parse on this thread.
  auto dom = detail::ParseDom(text);
  if (!dom) return dom.error();
  return DomNode::FromElement(&dom->root).ToValue();
}

// The direct reader of plain texts either gives up or gives exactly what the
// full reader gives (numbers compared by their written form, so that -0 and
// every last bit count).
void ExpectPlainAsFull(const std::string& text, bool plain_expected) {
  Value plain;
  bool read = detail::ReadPlain(text, plain);
  EXPECT_EQ(read, plain_expected) << text;
  // After a refusal there is nothing to compare; whether the text is valid JSON at all is not
  // checked here.
  if (!read) return;
  auto full = FullRead(text);
  ASSERT_TRUE(full.ok()) << text << ": " << full.error().Text();
  EXPECT_EQ(plain, *full) << text;
  EXPECT_EQ(MustMarshal(plain), MustMarshal(*full)) << text;
}

TEST(ReaderTest, PlainTextsReadAsTheFullReaderReadsThem) {
  // The flag says whether the plain reader takes the text, not whether the text is valid: escapes
  // and raw UTF-8 are valid JSON and still refused. The long numbers sit at the edges: one below
  // the int64 minimum, the uint64 maximum, 2^53 + 1 (which no double holds exactly), and the
  // smallest and largest doubles.
  struct {
    const char* text;
    bool plain;
  } cases[] = {
      {R"({"var":{"t1":1.5,"t2":3},"node":{}})", true},
      {R"( {"b": [1, -2.5e-3, 0, -0, 1E5, 1e+2, true, false, null, "x y~"], "a": {}, "b": []} )", true},
      {R"({"+":[{"var":"var.t1"},{"*":[{"var":"var.t2"},2]}]})", true},
      {"\t[ ]\r\n", true},
      {"12345678901234567890123", true},
      {"-9223372036854775809", true},
      {"18446744073709551615", true},
      {"9007199254740993", true},
      {"2.2250738585072011e-308", true},
      {"4.9e-324", true},
      {"1.7976931348623157e308", true},
      {R"("\u00e9")", false},
      {R"("a\"b")", false},
      {"\"\xc3\xa9\"", false},
      {"\"\x01\"", false},
      {"1e400", false},
      {"", false},
      {"  ", false},
      {"{", false},
      {R"({"a":})", false},
      {"[1,]", false},
      {"{} x", false},
      {"nul", false},
      {"truex", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"-", false},
      {"{'a':1}", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {R"({"a":1 "b":2})", false},
      {"[1 2]", false},
      {"\"unterminated", false},
  };
  for (const auto& c : cases) ExpectPlainAsFull(c.text, c.plain);
  // Nested up to the plain reader's depth, and beyond it.
  ExpectPlainAsFull(std::string(64, '[') + std::string(64, ']'), true);
  // 64 levels are taken and 65 refused, so a change of the plain reader's depth limit has to
  // change both lines.
  ExpectPlainAsFull(std::string(65, '[') + std::string(65, ']'), false);

  // Numbers of every form: digits, fractions, exponents, signs.
  std::mt19937_64 random(7);
  // Gives 1 to `most` digits, possibly with leading zeros; callers strip those from the integer
  // part, where JSON forbids them.
  auto digits = [&](int most) {
    std::string out;
    int n = 1 + static_cast<int>(random() % static_cast<uint64_t>(most));
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string number = random() % 2 ? "-" : "";
    // Up to 25 digits go beyond 64-bit integers. The strip below keeps the last digit, so "000"
    // becomes "0" and not an empty text.
    std::string integer = digits(25);
    while (integer.size() > 1 && integer[0] == '0') integer.erase(0, 1);
    number += integer;
    if (random() % 2) number += "." + digits(20);
    // About a third of the numbers get an exponent, of up to three digits. Values as far out as
    // e999 or e-999 are what leads to the refusals handled below.
    if (random() % 3 == 0) number += std::string(random() % 2 ? "e" : "E") + (random() % 2 ? "-" : "") + digits(3);
    Value plain;
    bool read = detail::ReadPlain(number, plain);
    auto full = FullRead(number);
    // A refusal is accepted if the full reader fails too, or if it yields an infinity or a zero; a
    // finite nonzero result means that the plain reader gave up too early.
    if (!read) {
      // Only numbers out of the float range are left to the full reader.
      EXPECT_FALSE(full.ok() && std::isfinite(full->as_double()) && full->as_double() != 0) << number;
      continue;
    }
    ASSERT_TRUE(full.ok()) << number;
    EXPECT_EQ(MustMarshal(plain), MustMarshal(*full)) << number;
  }
  // Short decimals, read without a general conversion: every split of up to
  // 15 digits into integer and fraction.
  for (int i = 0; i < 20000; ++i) {
    std::string all = digits(15);
    // point runs from 0 to the number of digits, both included. For "00123", point 2 gives 0.123,
    // point 0 gives 0.00123 (the empty integer becomes "0"), and point 5 gives 123 without a
    // fraction.
    size_t point = static_cast<size_t>(random() % (all.size() + 1));
    std::string integer = all.substr(0, point);
    while (integer.size() > 1 && integer[0] == '0') integer.erase(0, 1);
    if (integer.empty()) integer = "0";
    std::string number = (random() % 2 ? "-" : "") + integer;
    if (point < all.size()) number += "." + all.substr(point);
    ExpectPlainAsFull(number, true);
  }
}

TEST(WriterTest, RulesOfTheHouse) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value(MakeObject({{"b", 1.0}, {"a", "<&>"}})), R"({"a":"\u003c\u0026\u003e","b":1})"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e21), "1.5e+21"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(0.000001), "0.000001"},
      {Value(-0.0), "-0"},
      {Value(0.1), "0.1"},
      {Value(int64_t{-5}), "-5"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(0.1f), "0.1"},
      {Value("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")"},
      {Value("\xe2\x80\xa8 \xff"), R"("\u2028 \ufffd")"},
      {Value("中文"), "\"中文\""},
      {Value(Array{Value(), Value(true), Value(Object())}), "[null,true,{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustMarshal(c.value), c.want);
}

TEST(WriterTest, PlainNumbersAreTheShortestRoundTripForm) {
  // Short decimals take a fast path; every form must match the general
  // shortest round-trip algorithm.
  std::mt19937_64 random(42);
  std::vector<double> values = {0.1, 0.3, 23.56, 1013.25, 12873, 999999999999999, 1e15 - 0.5, 123456789012345.6,
                                0.000001, 0.0000012345, 5e-324 * 1e300, 9007199254740993.0, 2.5, 1e-6 * 3};
  for (int i = 0; i < 20000; ++i) {
    // Up to 15 digits over a power of ten up to 10^21 give short decimals. The raw bit patterns
    // add arbitrary doubles, most of which fall outside the tested range and are skipped below.
    uint64_t digits = random() % 1000000000000000ull;
    int scale = static_cast<int>(random() % 22);
    values.push_back(static_cast<double>(digits) / std::pow(10.0, scale));
    uint64_t bits = random();
    double any;
    // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
  }
  for (double value : values) {
    for (double v : {value, -value}) {
      double magnitude = std::fabs(v);
      // Outside this range the writer uses an exponent, which the fixed format never does, so the
      // two texts could not match. Zero is skipped as well, being below 1e-6.
      if (!std::isfinite(v) || magnitude < 1e-6 || magnitude >= 1e21) continue;
      char buf[400];
      // Without a precision, to_chars gives the shortest digits that read back as the same double.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      std::string out;
      ASSERT_TRUE(AppendNumber(out, v));
      ASSERT_EQ(out, std::string(buf, end)) << v;
    }
  }
}

TEST(WriterTest, NonFiniteNumbersCannotBeWritten) {
  // The NaN sits inside an array, so the failure has to travel up from the element to Marshal.
  auto nan = Marshal(Value(Array{Value(std::numeric_limits<double>::quiet_NaN())}));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
  EXPECT_FALSE(Marshal(Value(INFINITY)).ok());
}

TEST(WriterTest, IndentKeepsStringsIntact) {
  // The string value holds a comma, braces and a colon, which would gain breaks or blanks if
  // Indent did not tell strings from structure.
  EXPECT_EQ(Indent(R"({"a":[1,2],"b":{},"c":"x,{y}:"})", " "),
            "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {},\n \"c\": \"x,{y}:\"\n}");
}

struct Inner {
  std::string Name;
};
// The pointer only selects the overload: ReadRecord and WriteRecord pass null, so it must not be
// dereferenced. The table is static because callers get a reference to it.
const FieldTable<Inner>& JsonFields(const Inner*) {
  static const FieldTable<Inner> table("Inner", {Field<&Inner::Name>("name", kOmitEmpty)});
  return table;
}

// Combines scalars, a dynamic value, optionals, lists and a nested record, so that one struct
// reaches most of the Traits. Fields are written in the order of the table below, not in that of
// the members.
struct Sample {
  std::string ID;
  int64_t Time = 0;
  double Ratio = 0;
  bool Flag = false;
  Value Any;
  std::optional<Object> Map;
  std::vector<std::string> List;
  Inner Nested;
  std::optional<bool> MaybeFlag;
  std::vector<Inner> Items;
};
const FieldTable<Sample>& JsonFields(const Sample*) {
  static const FieldTable<Sample> table("Sample", {
                                                      Field<&Sample::ID>("id", kOmitEmpty),
                                                      Field<&Sample::Time>("time"),
                                                      Field<&Sample::Ratio>("ratio", kOmitEmpty),
                                                      Field<&Sample::Flag>("flag", kOmitEmpty),
                                                      Field<&Sample::Any>("any", kOmitEmpty),
                                                      Field<&Sample::Map>("map"),
                                                      Field<&Sample::List>("list", kOmitEmpty),
                                                      Field<&Sample::Nested>("nested", kOmitEmpty),
                                                      Field<&Sample::MaybeFlag>("maybeFlag", kOmitEmpty),
                                                      Field<&Sample::Items>("items", kOmitEmpty),
                                                  });
  return table;
}

TEST(RecordTest, WriteOrderAndOmission) {
  Sample empty;
  // Three of the ten fields remain: time and map are not marked kOmitEmpty, and a record such as
  // nested never counts as empty. Inside nested the empty name is left out, which leaves {}.
  EXPECT_EQ(*Marshal(empty), R"({"time":0,"map":null,"nested":{}})");
  Sample full;
  full.ID = "x";
  full.Time = 5;
  full.Ratio = 0.5;
  full.Flag = true;
  full.Any = Value("");  // a dynamic value is left out only when null
  // A present but empty map is written as {}, an absent one as null. With kOmitEmpty on the field
  // both would be left out.
  full.Map = Object();
  full.List = {"a"};
  full.Nested.Name = "n";
  full.MaybeFlag = false;  // a present optional is not empty
  full.Items = {Inner{"i"}};
  EXPECT_EQ(*Marshal(full),
            R"({"id":"x","time":5,"ratio":0.5,"flag":true,"any":"","map":{},"list":["a"],"nested":{"name":"n"},)"
            R"("maybeFlag":false,"items":[{"name":"i"}]})");
}

TEST(RecordTest, ReadMatchesKeysExactlyThenFoldedAndIgnoresUnknown) {
  Sample s;
  // ID, TIME, Nested, NAME and maybeflag match only after folding. Null clears list and leaves
  // ratio as it was; the test asks only that neither is an error.
  auto status = Unmarshal(R"({"ID":"a","TIME":7,"unknown":{"x":[1]},"any":3,"map":{"k":1},"list":null,)"
                          R"("Nested":{"NAME":"z"},"maybeflag":true,"ratio":null})",
                          s);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(s.ID, "a");
  EXPECT_EQ(s.Time, 7);
  ASSERT_NE(s.Any.get_if<double>(), nullptr);
  EXPECT_EQ(s.Any.as_double(), 3);
  ASSERT_TRUE(s.Map.has_value());
  EXPECT_EQ(s.Map->at("k").as_double(), 1);
  EXPECT_EQ(s.Nested.Name, "z");
  EXPECT_EQ(s.MaybeFlag, std::optional<bool>(true));
}

TEST(RecordTest, MapMembersInAnyOrderAndLastDuplicateWins) {
  // The three orders reach both branches of ReadMembers. In the first text a, b and c are each
  // appended past the last key and the second b is found and overwritten; in the other two, a is
  // also inserted before keys already present.
  for (const char* text : {R"({"map":{"a":2,"b":1,"c":4,"b":3}})", R"({"map":{"c":4,"b":1,"a":2,"b":3}})",
                           R"({"map":{"b":1,"c":4,"a":2,"b":3}})"}) {
    Sample s;
    ASSERT_TRUE(Unmarshal(text, s).ok()) << text;
    EXPECT_EQ(*Marshal(*s.Map), R"({"a":2,"b":3,"c":4})") << text;
    Sample from_value;
    // Parse has already merged the duplicate here, so this checks the reading of a Value rather
    // than the handling of duplicates.
    ASSERT_TRUE(Decode(*Parse(text), from_value).ok()) << text;
    EXPECT_EQ(*Marshal(*from_value.Map), R"({"a":2,"b":3,"c":4})") << text;
  }
}

TEST(RecordTest, WrongTypesNameTheKey) {
  // The error names the innermost record and key: Inner.name, not the path through Sample.nested,
  // and no index for a list element. The last text fails before a key is entered and so reads
  // "value of type Sample".
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"time":"5"})", "json: cannot unmarshal string into field Sample.time of type int64"},
      {R"({"time":1.5})", "json: cannot unmarshal number into field Sample.time of type int64"},
      {R"({"map":[1]})", "json: cannot unmarshal array into field Sample.map of type object"},
      {R"({"nested":{"name":1}})", "json: cannot unmarshal number into field Inner.name of type string"},
      {R"({"items":[{"name":true}]})", "json: cannot unmarshal bool into field Inner.name of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type Sample"},
  };
  for (const auto& c : cases) {
    // Each case gets a new Sample, since a failed decode does not undo the members it has already
    // stored.
    Sample s;
    auto status = Unmarshal(c.text, s);
    ASSERT_FALSE(status.ok()) << c.text;
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

TEST(RecordTest, LenientDecodingForSettings) {
  // Each member comes in another type than its field has: "12" goes through ParseInt64, "true"
  // through ParseBool, "a, b,c" is split and trimmed, and the number 3.0 becomes the text "3".
  Value source = MakeObject({{"time", "12"}, {"flag", "true"}, {"list", "a, b,c"}, {"id", 3.0}, {"ratio", "0.25"}});
  Sample s;
  auto status = Decode(source, s, DecodeOptions{.lenient = true});
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(s.Time, 12);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.ID, "3");
  EXPECT_EQ(s.Ratio, 0.25);
  Sample strict;
  EXPECT_FALSE(Decode(source, strict).ok());
  Sample bad;
  // Lenient decoding still checks the content: "twelve" is no integer, so ParseInt64 returns false
  // and the type error stands.
  EXPECT_FALSE(Decode(Value(MakeObject({{"time", "twelve"}})), bad, DecodeOptions{.lenient = true}).ok());
}

TEST(RecordTest, ValueAndTextDecodingAgree) {
  const char* text = R"({"id":"q","time":3,"any":{"z":[1,"2"]},"items":[{"name":"a"},{"name":"b"}]})";
  // Text is read through read_dom and a Value through read_value, two instantiations of the same
  // templates. The results are compared in marshaled form because Sample has no equality operator.
  Sample from_text, from_value;
  ASSERT_TRUE(Unmarshal(text, from_text).ok());
  ASSERT_TRUE(Decode(*Parse(text), from_value).ok());
  EXPECT_EQ(*Marshal(from_text), *Marshal(from_value));
  // The literal catches a mistake that both paths share, which comparing them with each other
  // would not.
  EXPECT_EQ(*Marshal(from_text), R"({"id":"q","time":3,"any":{"z":[1,"2"]},"map":null,"nested":{},)"
                                 R"("items":[{"name":"a"},{"name":"b"}]})");
}

TEST(ValueTest, FormatsLikeTheMessageTexts) {
  Value v(MakeObject({{"b", Array{1.0, "x"}}, {"a", Value()}, {"c", 1e6}}));
  // Unlike the JSON form, this prints null as <nil>, strings without quotes, and 1e6 with an
  // exponent.
  EXPECT_EQ(util::Format("%v", v), "map[a:<nil> b:[1 x] c:1e+06]");
}

}  // namespace
}  // namespace computed::json
