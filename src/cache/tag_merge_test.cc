/*
 * Checks MergeTag on tags decoded from JSON. The first test lays a table of overrides over one
 * model and compares whole encoded tags, so an unexpected change in another encoded field fails
 * too. The second uses an empty model to show which device fields are dropped.
 */
#include "cache/tag_merge.h"

#include <gtest/gtest.h>

#include <string>

#include "json/fields.h"
#include "json/reader.h"

namespace computed::cache {
namespace {

// A decoding failure marks the test failed and prints the text, but the test goes on with the tag
// as it stands.
entity::Tag Decode(const std::string& json) {
  entity::Tag tag;
  auto status = json::Unmarshal(json, tag);
  EXPECT_TRUE(status.ok()) << json;
  return tag;
}

std::string Encode(const entity::Tag& tag) { return json::Marshal(tag).value(); }

// `tag` with the top-level keys of `changes` replaced.
entity::Tag WithChanges(const entity::Tag& tag, const std::string& changes) {
  json::Value changed = json::ToValue(tag).value();
  const json::Value delta = json::Parse(changes).value();
  // Replaces the whole value of a key: {"rules": {"low": 3}} also removes the model's high of 90.
  for (const auto& [key, value] : delta.as_object()) changed.as_object()[key] = value;
  // Passing through a Tag again gives the expected side the same encoded form as the merged one.
  return Decode(json::Marshal(changed).value());
}

TEST(MergeTagTest, DeviceFieldsReplaceModelFieldsOnlyWhenSet) {
  // Sets a field of each kind that MergeTag handles, so that an override wrongly applied or
  // wrongly ignored shows. With notExtend true here, a device's false must leave it true.
  const entity::Tag model = Decode(R"({"id": "t1", "name": "温度", "unit": "C", "fixed": 2, "value": 1,
      "logic": {"a": 1}, "rules": {"high": 90}, "notExtend": true, "formulaLogic": "a+1"})");
  struct Case {
    std::string device;    // the device's override
    std::string expected;  // the merged tag, as the model tag with these keys changed
  };
  // An expected {} means the model comes out unchanged. The rows pair near neighbours: fixed null
  // keeps 2 while fixed 0 replaces it, and rules holding only highSetting keep the high of 90
  // while a low limit replaces them all.
  const Case cases[] = {
      {R"({"id": "t1"})", R"({})"},
      {R"({"name": "", "unit": "", "fixed": null, "value": null})", R"({})"},
      {R"({"name": "炉温"})", R"({"name": "炉温"})"},
      {R"({"fixed": 4})", R"({"fixed": 4})"},
      {R"({"fixed": 0})", R"({"fixed": 0})"},
      {R"({"value": "x", "interval": 5, "itemid": 3})", R"({"value": "x", "interval": 5, "itemid": 3})"},
      {R"({"logic": {}})", R"({})"},
      {R"({"logic": {"b": 2}, "mapping": {"m": 1}})", R"({"logic": {"b": 2}, "mapping": {"m": 1}})"},
      {R"({"notExtend": false, "filterfl": true})", R"({"filterfl": true})"},
      {R"({"rules": {"highSetting": {"x": 1}}})", R"({})"},
      {R"({"rules": {"low": 3}})", R"({"rules": {"low": 3}})"},
      {R"({"timeoutWarn": {"warnInterval": 30}, "valFormat": "0.0", "timeout": 9})", R"({})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(MergeTag(model, Decode(c.device))), Encode(WithChanges(model, c.expected))) << "device " << c.device;
  }
}

TEST(MergeTagTest, WarningSettingsAlwaysComeFromTheModel) {
  const entity::Tag device = Decode(R"({"id": "t9", "name": "only on the device",
      "timeoutWarn": {"warnInterval": 30}, "sameValueWarn": {"warnInterval": 40},
      "showSetting": {"fixed": 3}, "timeout": 5, "time": 6, "valFormat": "0.0",
      "showInTableSetting": {"showInTable": true}})");
  // With an empty model, whatever is set in the result came from the device: the id and name show
  // that the merge took place, the defaults below that the other fields were left out.
  const entity::Tag merged = MergeTag(entity::Tag{}, device);
  EXPECT_EQ(merged.ID, "t9");
  EXPECT_EQ(merged.Name, "only on the device");
  EXPECT_FALSE(entity::IsPresent(merged.TimeoutWarn));
  EXPECT_FALSE(entity::IsPresent(merged.SameValueWarn));
  EXPECT_EQ(merged.ShowSetting.Fixed, 0);
  EXPECT_EQ(merged.Timeout, 0);
  EXPECT_EQ(merged.Time, 0);
  EXPECT_EQ(merged.ValFormat, "");
  EXPECT_FALSE(merged.ShowInTableSetting.ShowInTable);
}

}  // namespace
}  // namespace computed::cache
