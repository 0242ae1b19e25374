/*
 * Checks the JSON form of query options, the reading of column names from field tags, and the two
 * combined: columns declared by a record type become a projection. The first two run over tables
 * whose titles identify a failing case.
 */
#include "store/query/query_option.h"

#include <gtest/gtest.h>

#include "store/query/columns.h"

namespace computed::store {
namespace {

TEST(QueryOptionTest, WritesOnlyTheKeysThatAreSet) {
  struct Case {
    const char* title;
    QueryOption option;
    const char* json;
  } cases[] = {
      {"nothing set", {}, "{}"},
      {"filter and projection", {.Filter = json::MakeObject({{"type", "同数"}}), .Project = Projection({"id", "name"})},
       R"({"filter":{"type":"同数"},"project":{"id":1,"name":1}})"},
      {"a set zero and false are sent", {.Limit = 0, .Skip = 20, .WithCount = false},
       R"({"limit":0,"skip":20,"withCount":false})"},
      {"every key in declaration order",
       {.Limit = 10,
        .Skip = 1,
        .Sort = std::map<std::string, int64_t, std::less<>>{{"time", -1}},
        .Filter = json::MakeObject({{"a", 1.0}}),
        .WithCount = true,
        .Project = json::MakeObject({{"b", 0.0}}),
        .GroupBy = json::MakeObject({{"c", "x"}}),
        .GroupFields = json::MakeObject({{"d", "y"}}),
        .WithoutBody = true,
        .WithTags = true,
        .Distinct = json::MakeObject({{"e", "z"}})},
       R"({"limit":10,"skip":1,"sort":{"time":-1},"filter":{"a":1},"withCount":true,"project":{"b":0},)"
       R"("groupBy":{"c":"x"},"groupFields":{"d":"y"},"withoutBody":true,"withTags":true,"distinct":{"e":"z"}})"},
  };
  for (const auto& c : cases) {
    auto json = json::Marshal(c.option);
    ASSERT_TRUE(json.ok()) << c.title;
    // Comparing whole strings fixes the key order as well as which keys appear.
    EXPECT_EQ(*json, c.json) << c.title;
  }
}

TEST(GetColumnsTest, FirstColumnEntryOfEachTagInFieldOrder) {
  struct Case {
    const char* title;
    std::vector<std::string_view> tags;
    std::vector<std::string> columns;
  } cases[] = {
      {"plain columns", {"column:id", "column:name"}, {"id", "name"}},
      {"among other entries", {"primaryKey;column:id;size:24", "type:text;column:settings"}, {"id", "settings"}},
      {"the first column entry counts", {"column:a;column:b"}, {"a"}},
      {"fields without a column are skipped", {"", "size:10", "-", "columnx:y", "Column:z", "column:kept"}, {"kept"}},
      {"entries that do not split into two parts", {"column:", "column:a:b", "column:ok"}, {"ok"}},
  };
  // Matching is case-sensitive and needs the colon, so "Column:z" and "columnx:y" declare nothing.
  // "column:" has an empty name and "column:a:b" a second colon, which leaves "ok" alone in the
  // last case.
  for (const auto& c : cases) EXPECT_EQ(GetColumns(c.tags), c.columns) << c.title;
}

// Needs no fields: the type only selects the ColumnTags overload, which is called with a null
// pointer.
struct Tagged {};
// Found by argument-dependent lookup when the template is instantiated, so it must stay in the
// namespace of Tagged.
std::span<const std::string_view> ColumnTags(const Tagged*) {
  // Static because the returned span points into this array, which must outlive the call.
  static constexpr std::string_view kTags[] = {"column:id;primaryKey", "json:x", "column:range"};
  return kTags;
}

TEST(GetColumnsTest, OfARecordTypeAndItsProjection) {
  EXPECT_EQ(GetColumns<Tagged>(), (std::vector<std::string>{"id", "range"}));
  // The second tag, "json:x", declares no column, so three tags give two projection keys.
  EXPECT_EQ(Projection(GetColumns<Tagged>()), json::MakeObject({{"id", 1.0}, {"range", 1.0}}));
}

}  // namespace
}  // namespace computed::store
