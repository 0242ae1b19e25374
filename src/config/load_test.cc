/*
 * Drives the loading steps from end to end with temporary files, scoped environment variables and
 * a fake etcd. ScopedEtcd installs a connector that hands out FakeEtcd readers, and both write to
 * one EtcdLog, which tests read afterwards to see how often and with what prefix etcd was used.
 * The tests cover the order of overriding, typing, decryption, the text of failures, and the
 * record that MustLoad keeps for the process. Environment changes touch the whole process, so they
 * are held by local objects that end with their scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>

#include "config/config.h"
#include "config/decryption_key.h"
#include "config/etcd_source.h"
#include "config/print.h"
#include "support/config_helpers.h"
#include "support/process.h"

namespace computed::config {
namespace {

using computed::testing::TempDir;
using testing::Encrypted;
using testing::ScopedEnv;

using testing::kTestKey;

using Documents = std::map<std::string, std::string>;

// What the fake etcd saw.
struct EtcdLog {
  int connects = 0;
  int closes = 0;
  std::vector<std::string> prefixes;
  EtcdConfig settings;
};

// The std::map keeps keys sorted, which gives List the key order that KeyValueReader promises. The
// log is held by reference because Scan destroys the reader before it returns, while the test
// still has to read the counts.
class FakeEtcd : public KeyValueReader {
 public:
  FakeEtcd(std::map<std::string, std::string> documents, EtcdLog& log, std::optional<std::string> close_error)
      : documents_(std::move(documents)), log_(log), close_error_(std::move(close_error)) {}
  util::Result<std::vector<KeyValue>> List(const util::Context&, std::string_view prefix) override {
    log_.prefixes.emplace_back(prefix);
    std::vector<KeyValue> found;
    for (const auto& [key, value] : documents_) {
      if (key.starts_with(prefix)) found.push_back({key, value});
    }
    return found;
  }
  util::Status Close() override {
    // Counted before the error, so a failing close still shows in the log.
    ++log_.closes;
    if (close_error_) return util::Error(*close_error_);
    return util::Ok();
  }

 private:
  std::map<std::string, std::string> documents_;
  EtcdLog& log_;
  std::optional<std::string> close_error_;
};

// Installs a fake etcd for the scope of a test.
class ScopedEtcd {
 public:
  explicit ScopedEtcd(std::map<std::string, std::string> documents, std::optional<std::string> close_error = {},
                      std::optional<std::string> connect_error = {}) {
    // The connector captures this, so the object must stay where it is until its destructor
    // removes the connector. Documents and errors are captured by value and handed to a new reader
    // on each connection.
    SetEtcdConnector([this, documents, close_error,
                      connect_error](const EtcdConfig& etcd) -> util::Result<std::unique_ptr<KeyValueReader>> {
      ++log.connects;
      log.settings = etcd;
      if (connect_error) return util::Error(*connect_error);
      return std::unique_ptr<KeyValueReader>(std::make_unique<FakeEtcd>(documents, log, close_error));
    });
  }
  ~ScopedEtcd() { SetEtcdConnector(nullptr); }
  EtcdLog log;
};

// Clears the variables that could supply a key, whatever the machine has.
struct NoKey {
  ScopedEnv file{std::string(kKeyFileVariable), std::nullopt};
  ScopedEnv key{std::string(kKeyVariable), std::nullopt};
};

// Ends inside App at two spaces of indent, so text appended with the same indent continues that
// section. The endpoint is what makes Load go on to etcd, and EtcdConfig is the prefix it lists.
constexpr char kEtcdEnabled[] = "App:\n  EtcdConfig: /computed/config/\n  Etcd:\n    Endpoints: [127.0.0.1:2379]\n";

// The fields are spread over the sources so that the winner shows the order: RunMode is in all
// three and ends as "env", ServerName is in file and etcd and ends as "file", Platform is in etcd
// alone and survives.
TEST(LoadTest, EnvironmentOverridesFileOverridesEtcd) {
  NoKey no_key;
  TempDir dir;
  std::string path = dir.Write("config.yaml", std::string(kEtcdEnabled) + R"(  RunMode: file
  ServerName: file
  Redis:
    Type: file
)");
  ScopedEtcd etcd(
      Documents{{"/computed/config/base.json",
                 R"({"App":{"RunMode":"etcd","ServerName":"etcd","Platform":"etcd","Redis":{"PoolSize":7}}})"}});
  ScopedEnv run_mode("App.RunMode", "env");
  ScopedEnv redis_type("App.Redis.Type", "env");
  // One leading underscore is dropped in the etcd step only.
  ScopedEnv underscored("_App.Version", "env-etcd-step");

  SettingsStore store;
  auto config = Load(path, store);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->App.RunMode, "env");
  EXPECT_EQ(config->App.Redis.Type, "env");
  EXPECT_EQ(config->App.ServerName, "file");
  EXPECT_EQ(config->App.Platform, "etcd");
  // Redis gets Type from the environment and PoolSize from etcd, so sections are merged key by key
  // and not replaced whole.
  EXPECT_EQ(config->App.Redis.PoolSize, 7);
  EXPECT_EQ(config->App.Version, "env-etcd-step");
  EXPECT_EQ(etcd.log.connects, 1);
  EXPECT_EQ(etcd.log.closes, 1);
  EXPECT_EQ(etcd.log.prefixes, (std::vector<std::string>{"/computed/config/"}));
  EXPECT_EQ(etcd.log.settings.Endpoints, (std::vector<std::string>{"127.0.0.1:2379"}));

  // The file step alone keeps the underscore: "_App" is no key of the record.
  SettingsStore file_only;
  Config first;
  ASSERT_TRUE(ScanFile(path, first, file_only).ok());
  EXPECT_EQ(first.App.Version, "");
  EXPECT_EQ(first.App.RunMode, "env");
}

// Spellings such as app, App and APP must meet in one section, with the stronger source winning
// whatever form it uses. In the etcd case, RunMode stays "file" while "PLATFORM" and "log.level"
// fill Platform and Level, which the file does not set.
TEST(LoadTest, KeysThatDifferInLetterCaseMeetAtEveryDepthInSourceOrder) {
  NoKey no_key;
  struct Case {
    const char* title;
    Documents etcd;
    std::string file;  // after kEtcdEnabled, under App
    std::vector<std::pair<std::string, std::string>> env;
    std::string run_mode, platform, ak, sk;
    int64_t level;
  } cases[] = {
      {"a lower-case variable overrides one key and keeps the file's section",
       {},
       "  RunMode: file\n  Log:\n    Level: 4\n",
       {{"app.Log.Level", "5"}},
       "file", "", "", "", 5},
      {"an upper-case variable", {}, "  RunMode: file\n  Log:\n    Level: 4\n", {{"APP.LOG.LEVEL", "6"}}, "file", "", "",
       "", 6},
      {"an etcd document stays under the file whatever its case",
       {{"/computed/config/a.json", R"({"app":{"RunMode":"etcd","PLATFORM":"etcd","log":{"level":2}}})"}},
       "  RunMode: file\n",
       {},
       "file", "etcd", "", "", 2},
      {"the environment's key pair beats the file's empty one",
       {},
       "  API:\n    ak: \"\"\n    sk: \"\"\n",
       {{"App.API.AK", "access"}, {"App.API.SK", "secret"}},
       "", "", "access", "secret", 0},
      {"two forms in one source are merged",
       {},
       "  RunMode: file\n",
       {{"App.Log.Level", "3"}, {"app.api.ak", "access"}},
       "file", "", "access", "", 3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Write("config.yaml", std::string(kEtcdEnabled) + c.file);
    ScopedEtcd etcd(c.etcd);
    // Held by pointer because the vector may move its elements as it grows. The guards end with
    // each pass, so one case's variables do not reach the next.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    SettingsStore store;
    auto config = Load(path, store);
    ASSERT_TRUE(config.ok()) << c.title << ": " << config.error().Text();
    EXPECT_EQ(config->App.RunMode, c.run_mode) << c.title;
    EXPECT_EQ(config->App.Platform, c.platform) << c.title;
    EXPECT_EQ(config->App.Log.Level, c.level) << c.title;
    EXPECT_EQ(config->App.API.AK, c.ak) << c.title;
    EXPECT_EQ(config->App.API.SK, c.sk) << c.title;
    // A section in another letter case must not displace the file's App section, which also holds
    // the endpoints.
    EXPECT_EQ(config->App.Etcd.Endpoints, (std::vector<std::string>{"127.0.0.1:2379"})) << c.title;
  }
}

// Environment values arrive as text and get their type only in decoding: "128" replaces the number
// 2, and "a:1,b:2" is split at the comma into a list that replaces ["x:1"] instead of extending
// it.
TEST(LoadTest, EnvironmentTextsDecodeIntoTypedFields) {
  NoKey no_key;
  TempDir dir;
  std::string path = dir.Write("config.json", R"({"GoroutineCount": 2, "App": {"Redis": {"Addrs": ["x:1"]}}})");
  ScopedEnv count("GoroutineCount", "128");
  ScopedEnv addrs("App.Redis.Addrs", "a:1,b:2");
  ScopedEnv print("App.PrintConfig", "true");
  ScopedEnv timeout("App.API.Timeout", "45");
  SettingsStore store;
  auto config = Load(path, store);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->GoroutineCount, 128);
  EXPECT_EQ(config->App.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(config->App.PrintConfig);
  EXPECT_EQ(config->App.API.Timeout, 45u);
}

// The prefixes mark how far loading came: "load" for finding, parsing and decrypting, "scan" for
// copying the merged settings, "decode" for filling the record. No file here names etcd endpoints,
// so all the errors come from the local step.
TEST(LoadTest, FailuresNameTheirStep) {
  NoKey no_key;
  TempDir dir;
  struct Case {
    const char* title;
    std::string file;
    std::string content;
    std::string error;  // the whole message
  } cases[] = {
      {"yml", "c.yml", "App: {}\n", "config local load err, unsupported key: c.yml format: yml"},
      {"toml", "c.toml", "[App]\n", "config local load err, unsupported key: c.toml format: toml"},
      {"missing", "absent.yaml", "",
       "config local load err, open " + dir.path() + "/absent.yaml: no such file or directory"},
      {"wrong type", "t.yaml", "GoroutineCount: many\n",
       "config local decode err, json: cannot unmarshal string into field Config.GoroutineCount of type int64"},
      {"wrong nested type", "n.yaml", "App:\n  Log:\n    Level: [1]\n",
       "config local decode err, json: cannot unmarshal array into field Log.Level of type int64"},
      {"not a number", "nan.yaml", "App:\n  Gorm:\n    MaxLifetime: .nan\n",
       "config local scan err, json: unsupported value: NaN"},
      {"bad block size", "aes.yaml", "App:\n  Redis:\n    Password: AES(YWJj)\n",
       "config local load err, 解析密码错误,the encrypted value holds 3 bytes, not a whole number of 16-byte blocks"},
  };
  // Set over the cleared variable so that the bad AES value fails for its length: YWJj decodes to
  // 3 bytes, which is no multiple of 16. Without a key the message would be a different one.
  ScopedEnv key(std::string(kKeyVariable), kTestKey);
  for (const auto& c : cases) {
    std::string path = c.content.empty() ? dir.path() + "/" + c.file : dir.Write(c.file, c.content);
    SettingsStore store;
    auto config = Load(path, store);
    ASSERT_FALSE(config.ok()) << c.title;
    EXPECT_EQ(config.error().Text(), c.error) << c.title;
  }
}

TEST(LoadTest, EncodedAndEncryptedValuesAnywhere) {
  TempDir dir;
  // The file has to yield the same key as kTestKey, because values encrypted with that key must
  // decrypt under both supplies.
  std::string key_file = dir.Write("secret/key", "k3y-p4rt\n-two-8b.\nthirdprt\nlastpart\n");
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  // ENC holds base64 text: the two complete ones read as "a:123" and "host" below. The forms
  // without a closing parenthesis are not wrapped values and must come through as plain text.
  std::string path = dir.Write("config.yaml",
                               "App:\n  Redis:\n    Addrs: [ENC(YToxMjM=), plain:1]\n"
                               "    Password: " +
                                   Encrypted("redis-pass", kTestKey) +
                                   "\n"
                                   "  Endpoints:\n    - Host: ENC(aG9zdA==)\n"
                                   "  MQ:\n    MQTT:\n      Username: ENC(\n      Password: AES(abc\n");
  struct Supply {
    const char* title;
    std::optional<std::string> file;
    std::optional<std::string> key;
  } supplies[] = {{"key file", key_file, std::nullopt}, {"key variable", std::nullopt, kTestKey}};
  for (const auto& supply : supplies) {
    // One variable is set and the other cleared in each round, so each round shows that its supply
    // works alone.
    ScopedEnv file(std::string(kKeyFileVariable), supply.file);
    ScopedEnv key(std::string(kKeyVariable), supply.key);
    ScopedEnv from_env("App.Gorm.MySQL.Password", Encrypted("mysql-pass", kTestKey));
    SettingsStore store;
    auto config = Load(path, store);
    ASSERT_TRUE(config.ok()) << supply.title << ": " << config.error().Text();
    EXPECT_EQ(config->App.Redis.Addrs, (std::vector<std::string>{"a:123", "plain:1"})) << supply.title;
    EXPECT_EQ(config->App.Redis.Password, "redis-pass") << supply.title;
    EXPECT_EQ(config->App.Gorm.MySQL.Password, "mysql-pass") << supply.title;
    ASSERT_EQ(config->App.Endpoints.size(), 1u);
    EXPECT_EQ(config->App.Endpoints[0].Host, "host");
    EXPECT_EQ(config->App.MQ.MQTT.Username, "ENC(");
    EXPECT_EQ(config->App.MQ.MQTT.Password, "AES(abc");
    // The key's variables are not settings.
    EXPECT_FALSE(store.Get(std::string(kKeyVariable)).has_value());
    EXPECT_FALSE(store.Get(std::string(kKeyFileVariable)).has_value());

    // Printed, the decrypted secrets are masked.
    std::string printed = PrintedConfig(*config);
    EXPECT_EQ(printed.find("redis-pass"), std::string::npos);
    EXPECT_EQ(printed.find("mysql-pass"), std::string::npos);
  }

  // The round's variables are gone by now, so clearing them leaves the AES password without a key
  // and the load must fail. The message is also expected to name a variable that can supply one.
  NoKey no_key;
  SettingsStore store;
  auto config = Load(path, store);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Text().rfind("config local load err, 解析密码错误,no configuration decryption key: ", 0), 0u)
      << config.error().Text();
  EXPECT_NE(config.error().Text().find("COMPUTED_CONFIG_KEY_FILE"), std::string::npos);
}

// Both the file and the fake etcd hold a RunMode, so an unchanged record shows that Scan returned
// before applying either. The marker does the same for the store.
TEST(ScanTest, WithoutEndpointsNothingIsTouched) {
  NoKey no_key;
  TempDir dir;
  std::string path = dir.Write("config.yaml", "App:\n  RunMode: file\n");
  ScopedEtcd etcd(Documents{{"/p/a.yaml", "App:\n  RunMode: etcd\n"}});
  SettingsStore store;
  store.Merge(json::MakeObject({{"Marker", "kept"}}));
  json::Object before = store.All();
  Config config;
  config.App.RunMode = "untouched";
  ASSERT_TRUE(Scan(path, "/p/", config, EtcdConfig{}, store).ok());
  EXPECT_EQ(etcd.log.connects, 0);
  EXPECT_EQ(config.App.RunMode, "untouched");
  EXPECT_EQ(store.All(), before);
}

TEST(ScanTest, EtcdFailures) {
  NoKey no_key;
  TempDir dir;
  std::string path = dir.Write("config.yaml", "App:\n  RunMode: file\n");
  EtcdConfig endpoints;
  endpoints.Endpoints = {"127.0.0.1:2379"};
  SettingsStore store;
  Config config;

  {  // No etcd client in the process: fail rather than skip etcd.
    // No ScopedEtcd exists in this block, so ConnectEtcd finds an empty connector.
    auto status = Scan(path, "/p/", config, endpoints, store);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().Text().find("no etcd client"), std::string::npos) << status.error().Text();
    EXPECT_NE(status.error().Text().find("127.0.0.1:2379"), std::string::npos) << status.error().Text();
  }
  {  // A failed connection is returned as it is.
    ScopedEtcd etcd(Documents{}, std::nullopt, "context deadline exceeded");
    auto status = Scan(path, "/p/", config, endpoints, store);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Text(), "context deadline exceeded");
  }
  {  // An empty prefix is refused; the connection is still closed.
    ScopedEtcd etcd(Documents{});
    // The reader is opened before New checks the prefix, so one close is logged though List was
    // never called.
    auto status = Scan(path, "", config, endpoints, store);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Text(), "get etcd config err, path invalid");
    EXPECT_EQ(etcd.log.closes, 1);
    EXPECT_TRUE(etcd.log.prefixes.empty());
  }
  {  // A bad document fails the etcd step's load; a close error is only printed.
    ScopedEtcd etcd(Documents{{"/p/x.yml", "a: 1\n"}}, "connection reset");
    ::testing::internal::CaptureStderr();
    // The capture has to span the whole call, because the connection is closed as Scan returns.
    // The returned error is the document's; the close failure only reaches stderr.
    auto status = Scan(path, "/p/", config, endpoints, store);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Text(), "config load err, unsupported key: /p/x.yml format: yml");
    EXPECT_NE(err.find(" connect close err, connection reset\n"), std::string::npos) << err;
    EXPECT_EQ(etcd.log.closes, 1);
  }
  {  // A wrong type in an etcd document names the etcd step's decoding.
    // Parsing succeeds here, and the text given for a number fails only when the merged store is
    // decoded.
    ScopedEtcd etcd(Documents{{"/p/x.json", R"({"App":{"Pprof":{"Port":"eighty"}}})"}});
    auto status = Scan(path, "/p/", config, endpoints, store);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Text(),
              "config decode err, json: cannot unmarshal string into field Pprof.Port of type int64");
  }
}

TEST(LoadTest, TheStoreKeepsWhatWasLoadedForLaterReaders) {
  NoKey no_key;
  TempDir dir;
  std::string path = dir.Write("config.yaml", "App:\n  API:\n    AK: access\n    projectId: p1\n");
  SettingsStore store;
  ASSERT_TRUE(Load(path, store).ok());
  // Keys come back in lower case: "AK" is stored as "ak" and "projectId" as "projectid".
  EXPECT_EQ(store.Section("App.API"), json::MakeObject({{"ak", "access"}, {"projectid", "p1"}}));
}

TEST(MustLoadTest, FailsWithALogLineAndStatusOneThenLoadsOnce) {
  NoKey no_key;
  TempDir dir;
  std::string bad = dir.Write("bad.yaml", "GoroutineCount: many\n");
  std::string zero = dir.Write("zero.yaml", "GoroutineCount: 0\n");
  std::string good = dir.Write("good.yaml", "GoroutineCount: 4\nApp:\n  RunMode: once\n  PrintConfig: true\n  Redis:\n    Password: pw\n");
  std::string other = dir.Write("other.yaml", "App:\n  RunMode: twice\n");

  // EXPECT_EXIT runs the statement in a child process, so the once flag of this process stays
  // unused and MustLoad(good) below can still load.
  EXPECT_EXIT(MustLoad(bad), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config local decode err, json: cannot unmarshal "
              "string into field Config.GoroutineCount of type int64\n$");
  EXPECT_EXIT(MustLoad(zero), ::testing::ExitedWithCode(1),
              " config check err, GoroutineCount must be at least 1, got 0\n$");

  // C gives a default record until MustLoad has succeeded.
  EXPECT_EQ(C().App.RunMode, "");
  MustLoad(good);
  EXPECT_EQ(C().App.RunMode, "once");
  MustLoad(other);
  MustLoad(bad);  // does nothing: the record is loaded once per process
  EXPECT_EQ(C().App.RunMode, "once");

  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, PrintedConfig(C()));
  EXPECT_EQ(printed.find("\"pw\""), std::string::npos);
}

TEST(ValidateTest, GoroutineCountBelowOneIsRefused) {
  // The rows sit on both sides of the limit: 0 is the largest refused count and 1 the smallest
  // accepted.
  struct Case {
    int64_t goroutine_count;
    bool valid;
  } cases[] = {{-3, false}, {0, false}, {1, true}, {100, true}};
  for (const auto& c : cases) {
    Config config;
    config.GoroutineCount = c.goroutine_count;
    util::Status status = Validate(config);
    EXPECT_EQ(status.ok(), c.valid) << c.goroutine_count;
    if (!status.ok()) {
      EXPECT_EQ(status.error().Text(),
                "config check err, GoroutineCount must be at least 1, got " + std::to_string(c.goroutine_count));
    }
  }
}

}  // namespace
}  // namespace computed::config
