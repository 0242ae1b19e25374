/*
 * Builds an output for each received time, marshals it and parses the text back, so that the
 * comparison covers the JSON itself and not just the struct.
 */
#include "pipeline/output.h"

#include <gtest/gtest.h>

#include "json/fields.h"
#include "json/reader.h"

namespace computed::pipeline {
namespace {

TEST(OutputTest, TenKeysAndTheTimeRule) {
  struct Case {
    int64_t received_time;
    int64_t want_time;
  };
  // 0 and -5 give way to the current time; 1 is the smallest received time that is kept.
  const Case cases[] = {{0, 1'700'000'000'123}, {-5, 1'700'000'000'123}, {1, 1}, {1'600'000'000'000, 1'600'000'000'000}};
  for (const Case& c : cases) {
    auto output = BuildOutput("m1", "d1", json::MakeObject({{"c1", 3.14}, {"c2", true}}), c.received_time,
                              1'700'000'000'123);
    auto text = json::Marshal(output);
    ASSERT_TRUE(text.ok());
    auto parsed = json::Parse(*text);
    ASSERT_TRUE(parsed.ok());
    // Unused keys are expected as null or as empty text, not left out. The times fit a double
    // exactly.
    const json::Value want = json::MakeObject({
        {"tableId", "m1"},
        {"tableDataId", "d1"},
        {"fields", json::MakeObject({{"c1", 3.14}, {"c2", true}})},
        {"time", static_cast<double>(c.want_time)},
        {"inputMap", nullptr},
        {"custom", nullptr},
        {"mapping", nullptr},
        {"source", ""},
        {"onlineType", ""},
        {"fieldTypes", nullptr},
    });
    EXPECT_EQ(*parsed, want) << *text;
  }
}

}  // namespace
}  // namespace computed::pipeline
