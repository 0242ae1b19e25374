// The sample configuration shipped in configs/ stays in step with the record.

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/decryption_key.h"
#include "config/unknown_keys.h"
#include "support/config_helpers.h"

namespace computed::config {
namespace {

// Every key path under `shape` (a record's JSON form) found in `loaded` (the
// store's lower-cased form); maps of the record are not descended.
void ExpectEveryKey(const json::Value& shape, const json::Value& loaded, const std::string& path) {
  // `shape` must be an object; the recursion below keeps to that by testing `member` first.
  for (const auto& [key, member] : shape.as_object()) {
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json::Value* found = loaded.Find(lower);
    if (found == nullptr) {
      ADD_FAILURE() << "configs/config.yaml lacks " << path + key;
      // Goes on with the next key, so one run reports each missing key of this map.
      continue;
    }
    // Compares the key as the record spells it, not the lower-cased copy.
    bool is_map_field = key == "metadata" || key == "services";
    if (member.is_object() && !is_map_field) ExpectEveryKey(member, *found, path + key + ".");
  }
}

TEST(SampleConfigTest, LoadsAndHoldsEveryUsedKey) {
  // Neither key variable may leak in from the surrounding environment, so both are overridden for
  // the whole test.
  testing::ScopedEnv file(std::string(kKeyFileVariable), std::nullopt);
  testing::ScopedEnv key(std::string(kKeyVariable), std::nullopt);
  SettingsStore store;
  Config config;
  // The source directory macro has to be a string literal: it is joined with the path at compile
  // time.
  auto status = ScanFile(COMPUTED_SOURCE_DIR "/configs/config.yaml", config, store);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(config.App.ServerName, "computed");
  EXPECT_EQ(config.App.Log.Level, 4);
  EXPECT_EQ(config.App.Log.Output, "stderr");
  EXPECT_EQ(config.App.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:6379"}));
  EXPECT_EQ(config.App.MQ.MQTT.Host, "127.0.0.1");
  EXPECT_EQ(config.App.MQ.MQTT.Port, 1883);
  EXPECT_EQ(config.App.Etcd.Endpoints, (std::vector<std::string>{"127.0.0.1:2379"}));
  EXPECT_FALSE(config.App.EtcdConfig.empty());
  EXPECT_EQ(config.App.Gorm.DBType, "sqlite3");
  EXPECT_EQ(config.App.Gorm.Sqlite3.Path.rfind("./data/", 0), 0u);
  EXPECT_GE(config.GoroutineCount, 1);
  EXPECT_FALSE(config.App.Metrics.Enable) << "the metrics server is off unless asked for";
  EXPECT_EQ(config.App.Metrics.Path, "/metrics");
  EXPECT_EQ(config.App.Script.TimeLimit, 10);
  EXPECT_EQ(config.App.Script.SlotShare, 10);
  EXPECT_EQ(config.App.Script.ConsoleBytes, 65536);
  EXPECT_FALSE(config.App.Script.LibrariesFirst);
  EXPECT_EQ(config.App.Script.Threads, 0);
  // 64 << 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(config.App.Script.HeapBytes, 64 << 20);

  // A default record is enough here, since the comparison looks at key names and not at values.
  auto shape = json::ToValue(Config{});
  ASSERT_TRUE(shape.ok());
  json::Value loaded(store.All());
  json::Object used;
  used.emplace("GoroutineCount", *shape->Find("GoroutineCount"));
  json::Object app;
  // The sections the sample has to spell out in full. A section left out of this list is not
  // checked for missing keys, so a new one that the sample should show must be added. The names
  // must match the record's JSON keys exactly, because the result of Find is dereferenced without
  // a test.
  for (const char* section :
       {"ServerName", "RunMode", "EtcdConfig", "Etcd", "PrintConfig", "Log", "Gorm", "Redis", "API", "MQ", "Pprof",
        "Metrics", "Script"}) {
    app.emplace(section, *shape->Find("App")->Find(section));
  }
  used.emplace("App", app);
  ExpectEveryKey(json::Value(used), loaded, "");
  // ... and nothing the record does not know.
  EXPECT_EQ(UnknownKeys(store, config), std::vector<std::string>{});
}

// The share is a percentage of the handler slots. A share of 0 or less counts as 10, and the
// result is never below one call in these cases.
TEST(ScriptConfigTest, OneScriptsShareOfTheHandlerSlots) {
  struct Case {
    int64_t slot_share;
    int64_t goroutine_count;
    int64_t want;
  };
  // Worked through: 25 % of 100 is 25; 10 % of 8 is 0.8, which is raised to 1; -5 falls back to 10
  // %, so 200 slots give 20.
  const Case cases[] = {
      {0, 100, 10},   // the default share, 10 %
      {25, 100, 25},  {10, 8, 1},  // at least one call
      {0, 1, 1},      {100, 16, 16}, {-5, 200, 20},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, which would otherwise show just the two numbers.
    SCOPED_TRACE(::testing::Message() << c.slot_share << "% of " << c.goroutine_count);
    EXPECT_EQ(MaxCallsPerScript(ScriptConfig{.SlotShare = c.slot_share}, c.goroutine_count), c.want);
  }
}

// With no setting the smaller of the default and the slot count wins, but at least one thread
// remains.
TEST(ScriptConfigTest, ScriptThreadsNeverOutnumberTheHandlerSlotsUnlessSet) {
  struct Case {
    int64_t threads;  // the setting
    int64_t goroutine_count;
    int64_t default_threads;
    int64_t want;
  };
  // Worked through: a default of 30 with 8 slots gives 8, and with 0 slots gives 1. A setting of
  // 12 stays 12 even though there are 4 slots.
  const Case cases[] = {
      {0, 100, 30, 30},  // the evaluator's choice
      {0, 8, 30, 8},     // no more than the slots
      {0, 0, 30, 1},     {12, 4, 30, 12},  // a setting is taken as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " with " << c.goroutine_count << " slots");
    EXPECT_EQ(ScriptThreads(ScriptConfig{.Threads = c.threads}, c.goroutine_count, c.default_threads), c.want);
  }
}

}  // namespace
}  // namespace computed::config
