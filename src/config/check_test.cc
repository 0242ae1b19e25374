/*
 * Exercises the check end to end on temporary files, most of them made from one good configuration
 * with a few lines replaced, and compares keys, their order and a part of each message. Further
 * tests cover the sample configuration, a bad value from the environment, the spelling of keys and
 * the collection of secrets. The CheckFile tests set or clear the two key variables first, so that
 * the machine's own environment does not decide how encrypted values resolve.
 */
#include "config/check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/decryption_key.h"
#include "support/config_helpers.h"
#include "support/process.h"

namespace computed::config {
namespace {

using computed::testing::TempDir;
using testing::Base64;
using testing::ScopedEnv;

using testing::kTestKey;

// A configuration the service starts with; cases add to or replace its lines.
constexpr char kGood[] = R"(GoroutineCount: 8
App:
  ServerName: computed
  EtcdConfig: /computed/config/
  Etcd:
    Endpoints: [127.0.0.1:2379]
  Redis:
    Addrs: [127.0.0.1:6379]
    Password: s3cret-redis
  Gorm:
    DBType: sqlite3
    Sqlite3:
      Path: ./computed.db
  MQ:
    MQType: MQTT
    MQTT:
      Host: 127.0.0.1
      Port: 1883
)";

// Replaces the first occurrence only. A text that is not found fails the test instead of quietly
// checking the unchanged configuration. Replacements must carry their own YAML indentation, as the
// cases that add lines do.
std::string With(const std::string& from, const std::string& to) {
  std::string text = kGood;
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CheckFileTest, NamesTheKeyOfEveryProblem) {
  // With the key file variable unset, the key comes from the other variable, which the
  // undecryptable case needs to get as far as the length of its data.
  ScopedEnv key_file(std::string(kKeyFileVariable), std::nullopt);
  ScopedEnv key(std::string(kKeyVariable), kTestKey);
  // 20 bytes: not a whole number of cipher blocks.
  const std::string short_cipher = "AES(" + Base64(std::string(20, 'x')) + ")";
  struct Case {
    const char* title;
    std::string file;  // empty: no file at all
    // Compared by position, so order counts: value problems first, then settings, then unknown
    // keys. Values do not follow the order of the file: App.Log.Level is expected before
    // App.Redis.PoolSize although Redis is written first.
    std::vector<std::pair<std::string, std::string>> want;  // key, part of the message
  } cases[] = {
      {"good", kGood, {}},
      {"missing file", "", {{"", "no such file or directory"}}},
      {"not YAML", "App: [unclosed\n", {{"", "config local load err"}}},
      {"wrong type", With("GoroutineCount: 8", "GoroutineCount: many"),
       {{"GoroutineCount", "cannot unmarshal string into field Config.GoroutineCount of type int64"}}},
      {"two wrong types, both named",
       With("    Password: s3cret-redis", "    PoolSize: lots\n    Password: s3cret-redis\n  Log:\n    Level: [4]"),
       {{"App.Log.Level", "cannot unmarshal array into field Log.Level"},
        {"App.Redis.PoolSize", "cannot unmarshal string into field Redis.PoolSize"}}},
      {"wrong type and no name, both named",
       With("GoroutineCount: 8\nApp:\n  ServerName: computed", "GoroutineCount: many\nApp:\n  ServerName: \"\"\n  Pprof:\n    Porrt: 1"),
       {{"GoroutineCount", "cannot unmarshal string"}, {"App.ServerName", "服务名为空"}, {"App.Pprof.porrt", "unknown key"}}},
      {"a number as text still loads", With("GoroutineCount: 8", "GoroutineCount: \"8\""), {}},
      {"encoded number", With("GoroutineCount: 8", "GoroutineCount: ENC(OA==)"), {}},
      {"undecodable encoded value", With("s3cret-redis", "ENC(!!notbase64)"),
       {{"App.Redis.Password", "not standard Base64"}}},
      {"undecryptable value", With("s3cret-redis", short_cipher),
       {{"App.Redis.Password", "解析密码错误,the encrypted value holds 20 bytes"}}},
      {"unknown key", With("  Redis:\n", "  Redis:\n    PoolSzie: 4\n"),
       {{"App.Redis.poolszie", "unknown key"}}},
      {"no handler slot", With("GoroutineCount: 8", "GoroutineCount: 0"),
       {{"GoroutineCount", "must be at least 1, got 0"}}},
      {"port out of range", With("Port: 1883", "Port: 70000"), {{"App.MQ.MQTT.Port", "70000 is out of range"}}},
      {"unknown broker", With("MQType: MQTT", "MQType: kafka"), {{"App.MQ.MQType", "未知mq类型"}}},
      {"unknown database", With("DBType: sqlite3", "DBType: oracle"), {{"App.Gorm.DBType", "unknown db"}}},
      {"no name", With("ServerName: computed", "ServerName: \"\""), {{"App.ServerName", "服务名为空"}}},
      {"no Redis address", With("Addrs: [127.0.0.1:6379]", "Addrs: []"), {{"App.Redis.Addrs", "no Redis"}}},
      {"etcd without a prefix", With("EtcdConfig: /computed/config/", "EtcdConfig: \"\""),
       {{"App.EtcdConfig", "path invalid"}}},
      {"script hosts below zero", kGood + std::string("  Script:\n    Hosts: -1\n    HostMemory: -5\n"),
       {{"App.Script.Hosts", "-1 script hosts"}, {"App.Script.HostMemory", "-5 MiB is below 0"}}},
      {"rotation by age and count", kGood + std::string("  Log:\n    Output: file\n    OutputFile: ./c.log\n"
                                                         "    MaxAge: 10\n    RotationCount: 3\n"),
       {{"App.Log.RotationCount", "cannot be both set"}}},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // A case without text keeps this path, which is never written, and so tests a missing file.
    std::string path = dir.path() + "/absent.yaml";
    // The counter gives each written case a file of its own within the shared directory.
    if (!c.file.empty()) path = dir.Write("config" + std::to_string(n++) + ".yaml", c.file);
    SettingsStore store;
    CheckedFile checked = CheckFile(path, store);
    // Must be an ASSERT, because the loop below indexes the problems by the expected count. It
    // ends the whole test, so later cases do not run after a wrong count. The lambda runs only on
    // failure and lists what was found.
    ASSERT_EQ(checked.problems.size(), c.want.size()) << c.title << ": " << [&] {
      std::string all;
      for (const auto& p : checked.problems) all += "\n  " + ProblemLine(p);
      return all;
    }();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(checked.problems[i].key, c.want[i].first) << c.title;
      EXPECT_NE(checked.problems[i].message.find(c.want[i].second), std::string::npos)
          << c.title << ": " << checked.problems[i].message;
      // No report may repeat the password of the good configuration, whatever the problem is.
      EXPECT_EQ(ProblemLine(checked.problems[i]).find("s3cret"), std::string::npos) << c.title;
    }
  }
}

TEST(CheckFileTest, TheSampleConfigurationPasses) {
  // Both key variables are unset, so the sample has to load without a decryption key from the
  // environment.
  ScopedEnv key_file(std::string(kKeyFileVariable), std::nullopt);
  ScopedEnv key(std::string(kKeyVariable), std::nullopt);
  SettingsStore store;
  CheckedFile checked = CheckFile(COMPUTED_SOURCE_DIR "/configs/config.yaml", store);
  EXPECT_TRUE(checked.loaded);
  // Each problem becomes a failure of its own, and the loop goes on, so one run shows them all.
  for (const auto& problem : checked.problems) ADD_FAILURE() << ProblemLine(problem);
}

TEST(CheckFileTest, TheEnvironmentIsCheckedAsStartUpReadsIt) {
  ScopedEnv key_file(std::string(kKeyFileVariable), std::nullopt);
  ScopedEnv key(std::string(kKeyVariable), std::nullopt);
  // The variable is named by the dotted path in the record's spelling. The good configuration sets
  // no PoolSize, so the wrong value can come only from the environment, and finding it shows that
  // the value-by-value pass reads that source too.
  ScopedEnv pool("App.Redis.PoolSize", std::string("many"));
  TempDir dir;
  SettingsStore store;
  CheckedFile checked = CheckFile(dir.Write("config.yaml", kGood), store);
  // Guards the access to the first element below. A count of one also shows that the rest of the
  // configuration stays without complaint when a single value fails.
  ASSERT_EQ(checked.problems.size(), 1u);
  EXPECT_EQ(checked.problems[0].key, "App.Redis.PoolSize");
}

// The cases run from fully known paths, through paths whose tail is kept as given after a known
// start, to one where nothing matches from the first segment on.
TEST(KeyNameTest, SpellsKeysAsTheRecordDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"goroutinecount", "GoroutineCount"},
      {"app.mq.mqtt.port", "App.MQ.MQTT.Port"},
      {"app.redis.poolszie", "App.Redis.poolszie"},
      {"app.api.metadata.zone", "App.API.metadata.zone"},
      {"nothing.known", "nothing.known"},
  };
  for (const auto& [lower, spelled] : cases) EXPECT_EQ(KeyName(lower), spelled) << lower;
}

TEST(SecretValuesTest, EverySecretThatPrintingMasks) {
  Config config;
  config.App.Redis.Password = "redis-pw";
  config.App.API.SK = "api-sk";
  config.App.Metrics.Token = "metrics-token";
  // An address is not masked, so it must be missing from the result. The secrets left at their
  // defaults must not show up either.
  config.App.Redis.Addrs = {"127.0.0.1:6379"};
  auto secrets = SecretValues(config);
  // Sorted because the order of collection follows the record's JSON form, which this test does
  // not mean to fix.
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"api-sk", "metrics-token", "redis-pw"}));
}

}  // namespace
}  // namespace computed::config
