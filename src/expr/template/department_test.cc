/*
 * Checks how a table model's schema becomes column descriptions, and how the department ids of one
 * device record are read through such a schema. Both tests parse the same schema text and put it
 * into an in-memory record source, the second one together with device records. Expected columns
 * are written as JSON, decoded and marshalled again, so a mismatch shows up as a difference
 * between two JSON texts.
 */
#include "expr/template/department.h"

#include <gtest/gtest.h>

#include "expr/template/memory_record_source.h"
#include "json/reader.h"

namespace computed::expr::tmpl {
namespace {

// A parse failure marks the test as failed but does not stop it; the caller carries on with a
// default Value.
json::Value ParseJson(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? *parsed : json::Value();
}

// The properties take different branches. f6 has no type and yields no column. f4 is filed under
// its key "num" while its name stays f4. In f3 the entry without a key is skipped, so k1 and k2
// become relateName and relateField; in f8 the given relateName is kept and k1 becomes
// relateField.
constexpr char kModel[] = R"({"schema":{"properties":{
  "f1":{"type":"string","format":"custom","layout":"L","fieldType":"select","enum1":["a",1,null],
        "enum_title1":["A"],"need":true,"unique":true},
  "f2":{"type":"array","relateTo":"Department"},
  "f3":{"type":"object","relate":{"id":"dept","fields":[{"key":"k1"},{"x":1},{"key":"k2"}]}},
  "f4":{"type":"number","dbType":"int","key":"num","need":"yes"},
  "f5":{"type":"array","fieldType":"special"},
  "f6":{"notype":1},
  "f7":{"type":"object","relateTo":"Other"},
  "f8":{"type":"object","relate":{"id":"user","relateName":"nick","fields":[{"key":"k1"}]}},
  "f9":{"type":"string","format":"date","layout":"ignored","fieldType":"text","enum1":["x"]}
}}})";

TEST(GetTableSchemaColsNameMapTest, DescribesEveryTypedProperty) {
  MemoryRecordSource records;
  records.PutModel("p1", "m1", ParseJson(kModel));
  auto columns = GetTableSchemaColsNameMap(util::Context::Background(), &records, "p1", "m1");
  ASSERT_TRUE(columns.ok()) << columns.error().Text();

  // Only the members that differ from an empty description are listed.
  const std::map<std::string, std::string> want = {
      {"f1", R"({"name":"f1","type":"string","fieldType":"select","required":true,"format":"custom","layout":"L",
                 "unique":true,"enum1":["a","1"],"enum_title1":["A"]})"},
      {"f2", R"({"name":"f2","type":"array","fieldType":"department","relateTo":"dept","relateName":"name"})"},
      {"f3", R"({"name":"f3","type":"object","fieldType":"dept","relateTo":"dept","relateName":"k1","relateField":"k2"})"},
      {"num", R"({"name":"f4","type":"number","dbType":"int"})"},
      {"f5", R"({"name":"f5","type":"array","specialObj":"special"})"},
      {"f7", R"({"name":"f7","type":"object","fieldType":"other"})"},
      {"f8", R"({"name":"f8","type":"object","fieldType":"user","relateTo":"user","relateName":"nick","relateField":"k1"})"},
      {"f9", R"({"name":"f9","type":"string","fieldType":"text","format":"date"})"},
  };
  std::vector<std::string> keys;
  for (const auto& [key, column] : *columns) keys.push_back(key);
  std::vector<std::string> want_keys;
  for (const auto& [key, text] : want) want_keys.push_back(key);
  // Comparing the key lists also catches extra columns, which the loop below would not visit.
  EXPECT_EQ(keys, want_keys);

  for (const auto& [key, text] : want) {
    auto found = columns->find(key);
    // A missing column has already been reported by the key comparison.
    if (found == columns->end()) continue;
    ExcelColNameTypeExt expected;
    ASSERT_TRUE(json::Decode(ParseJson(text), expected).ok()) << key;
    // The texts above leave IsForeign out, yet it is expected to be set on each column.
    expected.IsForeign = true;
    EXPECT_EQ(json::Marshal(found->second).value_or(""), json::Marshal(expected).value_or("")) << key;
  }
}

TEST(GetDeptRelateFieldListTest, ReadsTheDepartmentField) {
  MemoryRecordSource records;
  records.PutModel("p1", "m1", ParseJson(kModel));
  records.PutModel("p1", "plain", ParseJson(R"({"schema":{"properties":{"x":{"type":"string"}}}})"));
  records.PutDevice("p1", "m1", "by-relate", ParseJson(R"({"f3":["d1",2,null,"d3"],"f4":3})"));
  records.PutDevice("p1", "m1", "by-relate-to", ParseJson(R"({"f2":["d9"]})"));
  records.PutDevice("p1", "m1", "not-a-list", ParseJson(R"({"f3":"d1"})"));
  records.PutDevice("p1", "m1", "nothing-usable", ParseJson(R"({"f3":[null,{}]})"));
  records.PutDevice("p1", "plain", "x1", ParseJson(R"({"x":["d1"]})"));
  // This device exists but its model was not put, so the expected failure comes from reading the
  // schema.
  records.PutDevice("p1", "m2", "x1", ParseJson(R"({})"));

  struct Case {
    std::string model;
    std::string device;
    // nullopt and an empty list are different results: a list without usable entries gives
    // nullopt, while a field that is not a list, or a model without a department field, gives an
    // empty list.
    std::optional<std::vector<std::string>> want;
    std::string error;
  };
  const Case cases[] = {
      {"m1", "by-relate", std::vector<std::string>{"d1", "2", "d3"}, ""},
      {"m1", "by-relate-to", std::vector<std::string>{"d9"}, ""},
      {"m1", "not-a-list", std::vector<std::string>{}, ""},
      {"m1", "nothing-usable", std::nullopt, ""},
      {"plain", "x1", std::vector<std::string>{}, ""},
      {"m1", "zz", std::nullopt, "获取当前模型(m1)的资产(zz)失败:device p1/m1/zz not found"},
      {"m2", "x1", std::nullopt, "工作表(m2)中解析工作表字段失败:model p1/m2 not found"},
  };
  for (const Case& c : cases) {
    auto got = GetDeptRelateFieldList(util::Context::Background(), &records, "p1", c.model, c.device);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.device;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.device << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.device;
  }
}

}  // namespace
}  // namespace computed::expr::tmpl
