/*
 * Checks which keys under App are reported as having no field in the record. Each case goes the
 * way of a real load: settings are merged into a store, the store is decoded into a Config, and
 * both are then compared.
 */
#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include "config/merge.h"

namespace computed::config {
namespace {

TEST(UnknownKeysTest, NamesMisspeltKeysOfTheAppSectionOnly) {
  struct Case {
    const char* title;
    json::Object settings;
    // Paths are expected in key order, not in the order given: app.mqqt comes before
    // app.servernmae. A misspelt map is named once, without the keys below it.
    std::vector<std::string> unknown;
  } cases[] = {
      {"known keys in any case", json::MakeObject({{"App", json::MakeObject({{"servername", "x"}, {"RUNMODE", "y"}})}}),
       {}},
      {"misspelt keys at two depths",
       json::MakeObject({{"App", json::MakeObject({{"ServerNmae", "secret-looking value"},
                                                   {"MQQT", json::MakeObject({{"Host", "h"}})},
                                                   {"MQ", json::MakeObject({{"MQTT", json::MakeObject({{"Hots", "h"}})}})}})}}),
       {"app.mq.mqtt.hots", "app.mqqt", "app.servernmae"}},
      {"free maps and lists of records",
       json::MakeObject(
           {{"App", json::MakeObject(
                        {{"API", json::MakeObject({{"Metadata", json::MakeObject({{"zone", "east"}})},
                                                   {"Services", json::MakeObject({{"flow", json::MakeObject(
                                                                                              {{"Metadata", json::Object()},
                                                                                               {"Extra", 1.0}})}})}})},
                         {"Endpoints", json::Array{json::Value(json::MakeObject({{"Host", "h"}, {"Hots", "h"}}))}}})}}),
       {"app.api.services.flow.extra", "app.endpoints.0.hots"}},
      {"keys outside App are not ours", json::MakeObject({{"PATH", "/bin"}, {"Other", json::MakeObject({{"x", 1.0}})}}),
       {}},
  };
  for (const auto& c : cases) {
    SettingsStore store;
    store.Merge(c.settings);
    Config config;
    // Decoding must come first and succeed despite the misspelt keys. It fills Services and
    // Endpoints, without which flow itself would be unknown and the list would have no element to
    // compare with.
    ASSERT_TRUE(store.Decode(config).ok()) << c.title;
    EXPECT_EQ(UnknownKeys(store, config), c.unknown) << c.title;
  }
}

}  // namespace
}  // namespace computed::config
