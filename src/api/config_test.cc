/*
 * Pins the two text forms of the client settings: the JSON after conversion from the service
 * configuration, and the log line with its masked key. Both compare whole strings, so a dropped,
 * renamed or reordered field fails them.
 */
#include "api/config.h"

#include <gtest/gtest.h>

#include "util/format.h"

namespace computed::api {
namespace {

// Sets each field to a distinct value, so that swapped or forgotten assignments in FromApiConfig
// show up in the JSON.
TEST(ConfigTest, FromTheServiceConfiguration) {
  config::ApiConfig api;
  api.EtcdConfig = "/x.json";
  api.Metadata = {{"zone", "a"}};
  api.Services["core"].Metadata = {{"zone", "b"}};
  api.Type = "project";
  api.ProjectId = "p1";
  api.AK = "ak";
  api.SK = "sk";
  api.Timeout = 9;
  EXPECT_EQ(json::Marshal(FromApiConfig(api)).value(),
            R"({"etcdConfig":"/x.json","metadata":{"zone":"a"},"services":{"core":{"metadata":{"zone":"b"}}},)"
            R"("type":"project","projectId":"p1","ak":"ak","sk":"sk","timeout":9})");
}

TEST(ConfigTest, LoggedSettingsMaskTheSecretKey) {
  Config settings;
  settings.EtcdConfig = "/x.json";
  settings.Metadata = {{"a", "1"}, {"b", "2"}};
  settings.Services["core"].Metadata = {{"zone", "b"}};
  settings.Type = "tenant";
  settings.AK = "key";
  settings.SK = "very-secret";
  settings.Timeout = 120;
  EXPECT_EQ(util::Format("%+v", settings),
            "{EtcdConfig:/x.json Metadata:map[a:1 b:2] Services:map[core:{Metadata:map[zone:b]}] Type:tenant "
            "ProjectId: AK:key SK:****** Timeout:120}");
  // The form without field names must hide the key too.
  EXPECT_EQ(util::Format("%v", settings).find("very-secret"), std::string::npos);
}

}  // namespace
}  // namespace computed::api
