/*
 * Checks how a remote section is laid under local settings, first through the whole JSON round
 * trip and then on bare JSON maps. A table of cases gives the local settings, the section and the
 * settings wanted, and one loop runs them all. Two further tests cover a section of the wrong type
 * and the filling of each kind of empty value.
 */
#include "api/remote_config.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/response_error.h"
#include "json/value.h"

namespace computed::api {
namespace {

json::Object Section(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed->as_object();
}

// Starts from a default Config, so a case names only the fields that matter to it and the rest
// stay at their defaults.
Config Local(std::function<void(Config&)> edit) {
  Config settings;
  edit(settings);
  return settings;
}

TEST(MergeApiSectionTest, RemoteSectionCompletesTheSettings) {
  struct Case {
    const char* name;
    Config local;
    const char* section;  // as the store gives it: keys lower-cased
    Config want;
  };
  const Case cases[] = {
      {"a local AK is kept", Local([](Config& c) { c.AK = "local"; }), R"({"ak":"remote"})",
       Local([](Config& c) { c.AK = "local"; })},
      {"an empty AK is filled", Local([](Config&) {}), R"({"ak":"remote","sk":"secret","type":"tenant"})",
       Local([](Config& c) {
         c.AK = "remote";
         c.SK = "secret";
         c.Type = "tenant";
       })},
      {"a local ProjectId is replaced", Local([](Config& c) { c.ProjectId = "local"; }), R"({"projectid":"remote"})",
       Local([](Config& c) { c.ProjectId = "remote"; })},
      {"a local etcdConfig is replaced", Local([](Config& c) { c.EtcdConfig = "/local"; }),
       R"({"etcdconfig":"/remote"})", Local([](Config& c) { c.EtcdConfig = "/remote"; })},
      {"a zero timeout is filled", Local([](Config&) {}), R"({"timeout":30})", Local([](Config& c) { c.Timeout = 30; })},
      {"a set timeout is kept", Local([](Config& c) { c.Timeout = 5; }), R"({"timeout":30})",
       Local([](Config& c) { c.Timeout = 5; })},
      {"metadata merged key by key, local values kept",
       Local([](Config& c) { c.Metadata = {{"a", "local"}}; }), R"({"metadata":{"a":"remote","b":"2"}})",
       Local([](Config& c) { c.Metadata = {{"a", "local"}, {"b", "2"}}; })},
      {"services filled per backend",
       Local([](Config& c) { c.Services["spm"].Metadata = {{"x", "1"}}; }),
       R"({"services":{"core":{"metadata":{"zone":"b"}},"spm":{"metadata":{"x":"9","y":"2"}}}})",
       Local([](Config& c) {
         // Locally "x" is "1" and the section offers "9": the local value stays, and only the
         // missing "y" is added.
         c.Services["spm"].Metadata = {{"x", "1"}, {"y", "2"}};
         // There is no local "core", so the section's entry is taken whole.
         c.Services["core"].Metadata = {{"zone", "b"}};
       })},
      {"keys the settings do not know are ignored", Local([](Config& c) { c.AK = "local"; }), R"({"other":1})",
       Local([](Config& c) { c.AK = "local"; })},
  };
  for (const auto& c : cases) {
    // Works on a copy because the merge changes its argument and the cases are const.
    Config settings = c.local;
    ASSERT_TRUE(MergeApiSection(Section(c.section), settings).ok()) << c.name;
    // Compares the JSON text of both sides, so a difference in a field without a JSON form would
    // go unnoticed here.
    EXPECT_EQ(json::Marshal(settings).value(), json::Marshal(c.want).value()) << c.name;
  }
}

TEST(MergeApiSectionTest, WrongTypeFailsWithTheCopyBackMessage) {
  Config settings;
  // The default settings hold no metadata, so the string takes that place in the map without
  // complaint. Decoding the map back into the settings is what fails, hence the prefix checked
  // below.
  auto status = MergeApiSection(Section(R"({"metadata":"not a map"})"), settings);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Text().starts_with("复制结构配置错误, ")) << status.error().Text();
  // The wrapped error must still be recognisable as a ResponseError, not just carry the right
  // text.
  ASSERT_NE(json::AsResponseError(status.error()), nullptr);
}

TEST(MergeWithoutOverrideTest, EmptyValuesAreFilledOthersKept) {
  // One key for each kind of empty value, plus "keep" as a filled one and "m" to show that the
  // rule also holds inside a nested map.
  json::Object into = Section(R"({"s":"","n":0,"b":false,"z":null,"l":[],"keep":"x","m":{"k":"","v":"1"}})");
  MergeWithoutOverride(into, Section(R"({"s":"S","n":2,"b":true,"z":"Z","l":[1],"keep":"y","m":{"k":"K","v":"2"},"new":1})"));
  // In "m" the empty "k" becomes "K" while "v" keeps "1" against "2". Keys are written in byte
  // order, so comparing plain text is stable.
  EXPECT_EQ(json::Marshal(json::Value(into)).value(),
            R"({"b":true,"keep":"x","l":[1],"m":{"k":"K","v":"1"},"n":2,"new":1,"s":"S","z":"Z"})");
}

}  // namespace
}  // namespace computed::api
