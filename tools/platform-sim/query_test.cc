/*
 * Checks filters, projections, paging and parsing through the public query functions, with tables
 * of small JSON documents. The filter and projection tests share one device record, while the
 * paging test has its own four records and goes from query text through ParseQuery to RunQuery.
 * Each case runs under SCOPED_TRACE with its input, so a failure names the case.
 */
#include "platform-sim/query.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace computed::platform_sim {
namespace {

// A parse error marks the test as failed but does not stop it; the caller then gets a default
// value.
json::Value Json(std::string_view text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// Lets results be compared as text, so the expected strings must have the keys in the order the
// writer puts them out, "_settings" before "id".
std::string Compact(const json::Value& value) { return json::Marshal(value).value_or("<invalid>"); }

// Has a nested object, an array of plain values and an array of objects, one for each way a path
// can be followed.
const char* const kDevice = R"({
  "id": "d1", "name": "Boiler", "count": 3, "tags": ["a", "b"],
  "_settings": {"device": {"driver": "modbus"}, "users": [{"id": "u1"}, {"id": "u2"}]}
})";

TEST(QueryTest, FilterConditions) {
  struct Case {
    const char* filter;
    bool matches;
  };
  // The near misses fix the rules: "3" is not 3, array order counts when whole arrays are
  // compared, "$in" needs an array, an unknown operator matches nothing, and null does not match
  // an absent field.
  const Case cases[] = {
      {R"({})", true},
      {R"({"name": "Boiler"})", true},
      {R"({"name": "boiler"})", false},
      {R"({"count": 3})", true},
      {R"({"count": "3"})", false},
      {R"({"_id": "d1"})", true},
      {R"({"_settings.device.driver": "modbus"})", true},
      {R"({"_settings.device.driver": "opc"})", false},
      {R"({"_settings.users.id": "u2"})", true},
      {R"({"tags": "b"})", true},
      {R"({"tags": ["a", "b"]})", true},
      {R"({"tags": ["b", "a"]})", false},
      {R"({"id": {"$in": ["x", "d1"]}})", true},
      {R"({"id": {"$in": ["x"]}})", false},
      {R"({"id": {"$in": "d1"}})", false},
      {R"({"id": {"$nin": ["d1"]}})", false},
      {R"({"name": {"$ne": "Pump"}})", true},
      {R"({"missing": {"$exists": false}})", true},
      {R"({"name": {"$exists": false}})", false},
      {R"({"name": {"$regex": "B"}})", false},
      {R"({"missing": null})", false},
      {R"({"name": "Boiler", "count": 4})", false},
  };
  json::Value device = Json(kDevice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Matches(device, Json(c.filter).as_object()), c.matches);
  }
}

TEST(QueryTest, ProjectionKeepsNamedFieldsAndId) {
  struct Case {
    const char* project;
    const char* expected;
  };
  // A null `expected` means that the record comes back unchanged. The field "nothing" is not in
  // the record and must leave no trace in the result.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"name": 1})", R"({"id":"d1","name":"Boiler"})"},
      {R"({"_settings.device.driver": 1, "nothing": 1})", R"({"_settings":{"device":{"driver":"modbus"}},"id":"d1"})"},
      {R"({"_settings": 0, "tags": 0})", R"({"count":3,"id":"d1","name":"Boiler"})"},
  };
  json::Value device = Json(kDevice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(Compact(Project(device, Json(c.project).as_object())), c.expected ? c.expected : Compact(device));
  }
}

TEST(QueryTest, RunSortsPagesAndCountsTheMatches) {
  json::Value records = Json(R"([
    {"id": "a", "n": 2, "kind": "x"}, {"id": "b", "n": 1, "kind": "x"},
    {"id": "c", "n": 3, "kind": "y"}, {"id": "d", "kind": "x"}])");
  // These pointers lead into `records`, which must stay alive and unchanged while they are used.
  std::vector<const json::Value*> all;
  for (const auto& record : records.as_array()) all.push_back(&record);
  struct Case {
    const char* query;
    const char* ids;
    int64_t count;
  };
  // In the case with two sort keys, kind "x" comes first and holds a (2), b (1) and d (no n).
  // Descending n puts the absent value last, and c of kind "y" follows: "a b d c". With skip 9 the
  // page is empty, but the count is still 4.
  const Case cases[] = {
      {"", "a b c d", 4},
      {R"({"sort": {"n": 1}})", "d b a c", 4},  // a missing field sorts first
      {R"({"sort": {"n": -1}, "filter": {"kind": "x"}})", "a b d", 3},
      {R"({"sort": {"kind": 1, "n": -1}})", "a b d c", 4},
      {R"({"skip": 1, "limit": 2})", "b c", 4},
      {R"({"skip": 9})", "", 4},
      {R"({"filter": {"kind": "z"}})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = ParseQuery(c.query);
    // ASSERT leaves the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(query.ok());
    QueryResult result = RunQuery(all, *query);
    std::string ids;
    for (const auto& record : result.records) ids += (ids.empty() ? "" : " ") + record.Find("id")->as_string();
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(result.count, c.count);
  }
}

TEST(QueryTest, MalformedDocumentsAreErrors) {
  // The first text fails in the JSON parser; the other two are valid JSON but not objects, which
  // ParseQuery itself refuses.
  for (const char* text : {"{", "[1]", "\"filter\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseQuery(text).ok());
  }
  EXPECT_TRUE(ParseQuery("null").ok());
  EXPECT_TRUE(ParseQuery(" ").ok());
}

}  // namespace
}  // namespace computed::platform_sim
