/*
 * Checks how settings behave from merge to typed record: later merges override earlier ones at
 * depth, keys that differ only in letter case land on one lower-cased key, dotted paths read back
 * values and sections, and settings given as text decode into typed fields. The tests fill local
 * stores rather than the process-wide one, so they share no settings. Expected maps are written in
 * lower case because the store keeps its keys that way, however the input spells them.
 */
#include "config/settings_store.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace computed::config {
namespace {

TEST(SettingsStoreTest, MergesDeeplyWithLowerCasedKeys) {
  SettingsStore store;
  store.Merge(json::MakeObject({
      {"App",
       json::MakeObject({{"RunMode", "first"},
                         {"Redis", json::MakeObject({{"Addrs", json::Array{json::Value("a:1")}}, {"PoolSize", 5.0}})},
                         {"Endpoints", json::Array{json::Value(json::MakeObject({{"Host", "h"}}))}}})},
  }));
  // Redis is a map on both sides, so it is merged and not replaced: Password is added while Addrs
  // and PoolSize from the first merge survive. APP and runmode must meet the App and RunMode
  // merged before.
  store.Merge(json::MakeObject({
      {"APP", json::MakeObject({{"runmode", "second"}, {"Redis", json::MakeObject({{"Password", "p"}})}})},
      {"GoroutineCount", "8"},
  }));

  // Keys of maps inside lists are lower-cased too, so Host within Endpoints becomes host. Values
  // are left as given: the text "8" is not turned into a number by merging.
  json::Object want = json::MakeObject({
      {"app", json::MakeObject(
                  {{"runmode", "second"},
                   {"redis", json::MakeObject(
                                 {{"addrs", json::Array{json::Value("a:1")}}, {"poolsize", 5.0}, {"password", "p"}})},
                   {"endpoints", json::Array{json::Value(json::MakeObject({{"host", "h"}}))}}})},
      {"goroutinecount", "8"},
  });
  EXPECT_EQ(store.All(), want) << util::Format("%v", json::Value(store.All()));

  // A later value of another kind replaces the earlier one, a map included.
  store.Merge(json::MakeObject({{"App", json::MakeObject({{"Redis", "flat"}})}}));
  EXPECT_EQ(store.Get("app.redis"), json::Value("flat"));
  // Redis holds a text by now, so the map takes its place whole; Addrs, PoolSize and Password from
  // the first two merges must not come back.
  store.Merge(json::MakeObject({{"App", json::MakeObject({{"Redis", json::MakeObject({{"Type", "cluster"}})}})}}));
  EXPECT_EQ(store.Get("App.Redis"), json::Value(json::MakeObject({{"type", "cluster"}})));
}

// The later merge wins whatever its spelling. In the second case runmode goes from etcd to file
// because App is merged after app, while platform, which the later map lacks, stays.
TEST(SettingsStoreTest, KeysThatDifferOnlyInCaseMeetInMergeOrder) {
  struct Case {
    const char* title;
    std::vector<json::Object> merges;  // in source order
    json::Object want;
  } cases[] = {
      {"a later section in other case overrides one key",
       {json::MakeObject({{"App", json::MakeObject({{"RunMode", "file"}, {"Log", json::MakeObject({{"Level", 4.0}})}})}}),
        json::MakeObject({{"app", json::MakeObject({{"LOG", json::MakeObject({{"level", "5"}})}})}})},
       json::MakeObject({{"app", json::MakeObject({{"runmode", "file"}, {"log", json::MakeObject({{"level", "5"}})}})}})},
      {"an earlier source in lower case stays under a later one",
       {json::MakeObject({{"app", json::MakeObject({{"runmode", "etcd"}, {"platform", "etcd"}})}}),
        json::MakeObject({{"App", json::MakeObject({{"RunMode", "file"}})}})},
       json::MakeObject({{"app", json::MakeObject({{"runmode", "file"}, {"platform", "etcd"}})}})},
      {"two forms in one map are merged, also inside lists",
       {json::MakeObject({{"App", json::MakeObject({{"A", 1.0}})},
                          {"app", json::MakeObject({{"B", 2.0}})},
                          {"L", json::Array{json::Value(json::MakeObject({{"X", json::MakeObject({{"P", 1.0}})},
                                                                          {"x", json::MakeObject({{"Q", 2.0}})}}))}}})},
       json::MakeObject({{"app", json::MakeObject({{"a", 1.0}, {"b", 2.0}})},
                         {"l", json::Array{json::Value(json::MakeObject(
                                   {{"x", json::MakeObject({{"p", 1.0}, {"q", 2.0}})}}))}}})},
  };
  for (const auto& c : cases) {
    SettingsStore store;
    // Starts from an empty store for each case and merges in list order. In the first case Level
    // changes from the number 4 to the text "5", since conversion waits until decoding.
    for (const auto& merge : c.merges) store.Merge(merge);
    EXPECT_EQ(store.All(), c.want) << c.title << ": " << util::Format("%v", json::Value(store.All()));
  }
}

TEST(SettingsStoreTest, ReadsAtCaseInsensitiveDottedPaths) {
  SettingsStore store;
  store.Merge(json::MakeObject({{"App", json::MakeObject({{"API", json::MakeObject({{"AK", "key"}, {"Timeout", 30.0}})},
                                                          {"RunMode", "dev"}})}}));
  struct Case {
    const char* path;
    // Nothing is expected for an absent key, for the empty path, and for a path that goes on below
    // a text, such as App.RunMode.Deeper.
    std::optional<json::Value> get;
    json::Object section;
  } cases[] = {
      {"App.API", json::Value(json::MakeObject({{"ak", "key"}, {"timeout", 30.0}})),
       json::MakeObject({{"ak", "key"}, {"timeout", 30.0}})},
      {"app.api", json::Value(json::MakeObject({{"ak", "key"}, {"timeout", 30.0}})),
       json::MakeObject({{"ak", "key"}, {"timeout", 30.0}})},
      {"APP.Api.Ak", json::Value("key"), {}},
      {"App.RunMode", json::Value("dev"), {}},
      {"App.RunMode.Deeper", std::nullopt, {}},
      {"App.Absent", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.Get(c.path), c.get) << c.path;
    EXPECT_EQ(store.Section(c.path), c.section) << c.path;
  }
}

// Lenient decoding turns the text "64" into an integer, "true" into a boolean and "a:1, b:2" into
// two texts, dropping the blank after the comma.
TEST(SettingsStoreTest, DecodesLenientlyIntoRecordsAndSections) {
  SettingsStore store;
  store.Merge(json::MakeObject({
      {"GoroutineCount", "64"},
      {"Forbidden", "true"},
      {"App",
       json::MakeObject(
           {{"Redis", json::MakeObject({{"Addrs", "a:1, b:2"}, {"PoolSize", "10"}})},
            {"API",
             json::MakeObject(
                 {{"ProjectId", "p1"},
                  {"Timeout", "30"},
                  {"Services",
                   json::MakeObject(
                       {{"flow-engine", json::MakeObject({{"Metadata", json::MakeObject({{"Zone", "east"}})}})}})}})},
            {"Log", json::MakeObject({{"Level", 5.0}, {"HookLevels", "error,fatal"}})}})},
  }));
  Config config;
  ASSERT_TRUE(store.Decode(config).ok());
  EXPECT_EQ(config.GoroutineCount, 64);
  EXPECT_TRUE(config.Forbidden);
  EXPECT_EQ(config.App.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(config.App.Redis.PoolSize, 10);
  EXPECT_EQ(config.App.Log.Level, 5);
  EXPECT_EQ(config.App.Log.HookLevels, (std::vector<std::string>{"error", "fatal"}));
  EXPECT_EQ(config.App.API.Timeout, 30u);
  // Map keys come back lower-cased, as the store keeps them.
  EXPECT_EQ(config.App.API.Services["flow-engine"].Metadata, (TextMap{{"zone", "east"}}));

  // The section decodes on its own into the record type that Config holds at App.API, and gives
  // the same Timeout as the whole decode.
  ApiConfig api;
  ASSERT_TRUE(store.DecodeSection("App.API", api).ok());
  EXPECT_EQ(api.ProjectId, "p1");
  EXPECT_EQ(api.Timeout, 30u);

  store.Merge(json::MakeObject(
      {{"App", json::MakeObject({{"MQ", json::MakeObject({{"MQTT", json::MakeObject({{"Port", "many"}})}})}})}}));
  // "many" is not a number, so even lenient decoding fails. The error names the field within its
  // record, MQTT.Port, and not the full path from the root.
  auto status = store.Decode(config);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "json: cannot unmarshal string into field MQTT.Port of type int64");
}

}  // namespace
}  // namespace computed::config
