// The service binary as a user meets it: command line, configuration errors,
// signals.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "mq/mqtt/mqtt_client.h"
#include "support/platform_sim.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/silent_listener.h"

namespace computed {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

constexpr char kMinimalConfig[] = R"(GoroutineCount: 8
App:
  ServerName: computed
  RunMode: test
  Log:
    Level: 4
    Output: stderr
)";

Process Start(std::vector<std::string> args, std::string working_dir = "",
              std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), COMPUTED_BINARY);
  return Process({.args = args,
                  .env = env,
                  .unset_env = {"COMPUTED_CONFIG_KEY", "COMPUTED_CONFIG_KEY_FILE"},
                  .working_dir = working_dir});
}

TEST(ServiceCommandLineTest, HelpAndVersion) {
  Process help = Start({"--help"});
  ASSERT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stdout().find("计算节点服务"), std::string::npos);
  EXPECT_NE(help.Stdout().find("--conf"), std::string::npos);
  EXPECT_NE(help.Stdout().find("./configs/config.yaml"), std::string::npos);
  EXPECT_EQ(help.Stdout().find(".toml"), std::string::npos) << "the loader refuses .toml";

  Process version = Start({"--version"});
  ASSERT_EQ(version.Wait(10s), 0);
  EXPECT_NE(version.Stdout().find("v4.1.2"), std::string::npos);
}

TEST(ServiceCommandLineTest, BadConfigurationEndsWithStatusOneAndOneLine) {
  TempDir dir;
  struct Case {
    const char* title;
    std::string file;     // written into dir when content is set
    std::string content;  // empty: the file does not exist
    std::string expected;
  } cases[] = {
      {"missing file", "absent.yaml", "", "absent.yaml"},
      {"bad yaml", "bad.yaml", "App: [unclosed\n  ServerName: x\n", "config local load err"},
      {"wrong type", "type.yaml", "GoroutineCount: many\n", "GoroutineCount"},
      {"no handler slot", "zero.yaml", "GoroutineCount: 0\n", "GoroutineCount must be at least 1, got 0"},
      {"unsupported format", "conf.yml", "App: {}\n", "unsupported key: conf.yml format: yml"},
      {"encrypted value without a key", "aes.yaml", "App:\n  Redis:\n    Password: AES(AAAAAAAAAAAAAAAAAAAAAA==)\n",
       "COMPUTED_CONFIG_KEY"},
  };
  for (const auto& c : cases) {
    std::string path = c.content.empty() ? dir.path() + "/" + c.file : dir.Write(c.file, c.content);
    Process service = Start({"-c", path});
    ASSERT_EQ(service.Wait(10s), 1) << c.title << ": " << service.Stderr();
    std::string err = service.Stderr();
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.title << ": " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << c.title << ": one line expected: " << err;
  }
}

// The Gorm section of an SQLite database in `dir`.
std::string SqliteIn(const TempDir& dir) {
  return "  Gorm:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " + dir.path() + "/data/computed.db\n";
}

// A configuration that reaches the given local servers, with an SQLite
// database in `dir` unless another Gorm section is given.
std::string LocalConfig(const TempDir& dir, const testing::EtcdServer& etcd, const std::string& redis_address,
                        const testing::MosquittoServer& broker, const std::string& gorm = "") {
  return std::string(kMinimalConfig) + "  EtcdConfig: /computed/config/\n  Etcd:\n    Endpoints: [" + etcd.endpoint() +
         "]\n    DialTimeout: 5\n  Redis:\n    Addrs: [" + redis_address + "]\n    PoolSize: 2\n" +
         (gorm.empty() ? SqliteIn(dir) : gorm) +
         "  MQ:\n    MQType: mqtt\n    MQTT:\n      Host: 127.0.0.1\n      Port: " + std::to_string(broker.port()) +
         "\n      ClientIdPrefix: computed\n";
}

// A PostgreSQL database on a server that accepts and never answers.
std::string SilentPostgres(const testing::SilentListener& silent) {
  return "  Gorm:\n    DBType: postgres\n    Postgres:\n      Host: 127.0.0.1\n      Port: " +
         std::to_string(silent.port()) + "\n      User: app\n      Password: pg-s3cret\n      DBName: iot\n      SSLMode: disable\n";
}

TEST(ServiceLifecycleTest, HangUpIsIgnoredAndTerminateStopsCleanly) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  dir.Write("configs/config.yaml", LocalConfig(dir, etcd, redis.address(), broker));
  // Without --conf the service reads ./configs/config.yaml.
  Process service = Start({}, dir.path());
  ASSERT_TRUE(service.WaitForOutput("服务启动，运行模式：test，版本号：v4.1.2，进程号：", 10s)) << service.Stderr();

  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitForOutput("接收到信号[hangup]", 10s)) << service.Stderr();
  EXPECT_FALSE(service.Wait(300ms).has_value()) << "hang-up must not stop the service";

  auto sent = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(10s), 0) << service.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms) << "the service waits a second after its last line";
  std::string err = service.Stderr();
  auto signal_line = err.find("接收到信号[terminated]");
  auto exit_line = err.find("服务退出");
  ASSERT_NE(signal_line, std::string::npos) << err;
  ASSERT_NE(exit_line, std::string::npos) << err;
  EXPECT_LT(signal_line, exit_line);
  EXPECT_NE(err.find("version=v4.1.2"), std::string::npos) << err;
  EXPECT_NE(err.find("tag=__main__"), std::string::npos) << err;
}

TEST(ServiceLifecycleTest, UnreachableRedisEndsStartUpWithItsError) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::MosquittoServer broker;
  std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, closed, broker));
  Process service = Start({"-c", path});
  ASSERT_EQ(service.Wait(30s), 1) << service.Stderr();
  std::string err = service.Stderr();
  EXPECT_NE(err.find("level=error msg=\"Redis客户端Ping错误: "), std::string::npos) << err;
  // Nothing after Redis was opened: no database file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/computed.db"));
}

// The platform API client is built after the message queue: a remote
// configuration it cannot read ends start-up with its error, once the
// objects before it are released.
TEST(ServiceLifecycleTest, UnreadablePlatformConfigurationEndsStartUpWithItsError) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  std::string output;
  ASSERT_EQ(etcd.Ctl({"put", "/tessra/config/pro.json", "{not json"}, &output), 0) << output;
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, redis.address(), broker));
  Process service = Start({"-c", path});
  ASSERT_EQ(service.Wait(30s), 1) << service.Stderr();
  std::string err = service.Stderr();
  EXPECT_NE(err.find("level=error msg=\"加载配置中心错误, "), std::string::npos) << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << "start-up failed: no orderly stop\n" << err;
}

TEST(ServiceLifecycleTest, StartLineShowsEvenWhenTheLevelHidesInfo) {
  TempDir dir;
  std::string path = dir.Write("quiet.yaml", "GoroutineCount: 8\nApp:\n  RunMode: quiet\n  Log:\n    Level: 2\n");
  Process service = Start({"-c", path});
  ASSERT_TRUE(service.WaitForOutput("运行模式：quiet", 10s)) << service.Stderr();
  // Without an etcd endpoint start-up fails at its first step.
  ASSERT_EQ(service.Wait(10s), 1);
  EXPECT_NE(service.Stderr().find("etcdclient: no available endpoints"), std::string::npos) << service.Stderr();
}

TEST(ServiceLifecycleTest, LoggingThatCannotStartEndsWithItsError) {
  TempDir dir;
  std::string path = dir.Write("log.yaml",
                               "GoroutineCount: 8\nApp:\n  Log:\n    Level: 4\n    Output: file\n    OutputFile: " + dir.path() +
                                   "/service.log\n    MaxAge: 10\n    RotationCount: 3\n");
  Process service = Start({"-c", path});
  ASSERT_EQ(service.Wait(10s), 1);
  EXPECT_NE(service.Stderr().find("options MaxAge and RotationCount cannot be both set"), std::string::npos)
      << service.Stderr();
}

// Start-ups that cannot complete end by themselves with status 1, their error
// on standard error even when no log level is configured (level 0 hides
// every record).
TEST(ServiceLifecycleTest, FailedStartUpsEndWithStatusOneAndTheirError) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  testing::SilentListener silent;
  const std::string closed_port = std::to_string(testing::FreePort());
  struct Case {
    const char* title;
    std::string config;
    std::string error;
  } cases[] = {
      {"etcd unreachable, no DialTimeout, no Log section",
       "GoroutineCount: 8\nApp:\n  ServerName: computed\n  EtcdConfig: /computed/config/\n  Etcd:\n    Endpoints: [127.0.0.1:" +
           closed_port + "]\n",
       "answered within 5 seconds"},
      {"SQL server that never answers", LocalConfig(dir, etcd, redis.address(), broker, SilentPostgres(silent)),
       "port " + std::to_string(silent.port()) + " failed: timeout expired"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("failing.yaml", c.config);
    Process service = Start({"-c", path});
    // Far beyond the 5-second dial and 10-second connect time-outs.
    ASSERT_EQ(service.Wait(60s), 1) << c.title << ": " << service.Stderr();
    std::string err = service.Stderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << c.title << ": " << err;
    EXPECT_EQ(err.find("pg-s3cret"), std::string::npos) << c.title << ": " << err;
  }
}

TEST(ServiceLifecycleTest, TerminateDuringStartUpStopsItPromptly) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  testing::SilentListener silent;
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, redis.address(), broker, SilentPostgres(silent)));
  Process service = Start({"-c", path});
  // Redis is the step before SQL: start-up now waits on the silent server.
  ASSERT_TRUE(service.WaitForOutput("redis reached: " + redis.address(), 20s)) << service.Stderr();
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(20s), 0) << service.Stderr();
  std::string err = service.Stderr();
  auto etcd_line = err.find("etcd reached: " + etcd.endpoint());
  auto signal_line = err.find("接收到信号[terminated]");
  auto exit_line = err.find("服务退出");
  ASSERT_NE(etcd_line, std::string::npos) << err;
  ASSERT_NE(signal_line, std::string::npos) << err;
  ASSERT_NE(exit_line, std::string::npos) << err;
  EXPECT_LT(signal_line, exit_line);
  EXPECT_EQ(err.find("level=error"), std::string::npos) << "a requested stop is no failure\n" << err;
  EXPECT_EQ(err.find("sql reached"), std::string::npos) << err;
}

TEST(ServiceCommandLineTest, ConfigurationMistakesAreNamed) {
  TempDir dir;
  // Logging on standard error; no etcd endpoint, so start-up ends at its
  // first step, after the warnings.
  const std::string base = "GoroutineCount: 8\nApp:\n  ServerName: computed\n  Log:\n    Level: 4\n    Output: stderr\n";
  struct Case {
    const char* title;
    std::string content;
    int status;
    std::vector<std::string> expected;  // each in standard error or output
    std::string hidden;                 // never shown
  } cases[] = {
      {"misspelt keys are named, their values never",
       base + "  ServerNmae: value-one\n  MQQT:\n    Host: value-two\n  Redis:\n    Adrs: [value-three]\n", 1,
       {"level=warning msg=\"unknown configuration key app.servernmae ignored\"",
        "unknown configuration key app.mqqt ignored", "unknown configuration key app.redis.adrs ignored",
        "etcdclient: no available endpoints"},
       "value-"},
      {"bad base64 in ENC(...) is refused", base + "  Redis:\n    Password: ENC(c2Vj*mV0)\n", 1,
       {"config local load err, an ENC(...) value is not standard Base64 with padding"}, "c2Vj"},
      {"booleans as words", base + "  PrintConfig: yes\n  Pprof:\n    Enable: Off\n", 1,
       {"\"PrintConfig\": true", "etcdclient: no available endpoints"}, "unknown configuration key"},
      {"a word that is no boolean", base + "  PrintConfig: maybe\n", 1,
       {"cannot unmarshal string into field App.PrintConfig of type bool"}, ""},
      {"toml is refused", "", 1, {"unsupported key: conf.toml format: toml"}, ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write(c.content.empty() ? "conf.toml" : "conf.yaml", c.content.empty() ? "[App]\n" : c.content);
    Process service = Start({"-c", path});
    ASSERT_EQ(service.Wait(30s), c.status) << c.title << ": " << service.Stderr();
    std::string output = service.Stdout() + service.Stderr();
    for (const auto& expected : c.expected) {
      EXPECT_NE(output.find(expected), std::string::npos) << c.title << ": " << expected << "\n" << output;
    }
    if (!c.hidden.empty()) {
      EXPECT_EQ(output.find(c.hidden), std::string::npos) << c.title << ": " << output;
    }
  }
}

// Publishes `input` on `topic` every half second until the service answers
// on it (it subscribes while it starts) and returns the answer, or nothing
// after `attempts`.
std::optional<json::Value> RoundTrip(const testing::MosquittoServer& broker, const std::vector<std::string>& topic,
                                     const std::string& input, int attempts = 50) {
  config::MqttConfig mqtt;
  mqtt.Host = "127.0.0.1";
  mqtt.Port = broker.port();
  auto driver = mq::mqtt::NewMQTTClient(mqtt);
  if (!driver.ok()) {
    ADD_FAILURE() << driver.error().Text();
    return std::nullopt;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<json::Value> output;
  auto ctx = util::Context::Background();
  auto consumed = driver->first->Consume(ctx, topic, -1,
                                         [&](const std::string&, const std::vector<std::string>&,
                                             const std::string& payload) {
                                           if (payload == input) return;
                                           std::lock_guard lock(mutex);
                                           if (auto value = json::Parse(payload); value.ok()) output = *value;
                                           changed.notify_all();
                                         });
  EXPECT_TRUE(consumed.ok());
  std::unique_lock lock(mutex);
  for (int attempt = 0; consumed.ok() && attempt < attempts && !output; ++attempt) {
    lock.unlock();
    EXPECT_TRUE(driver->first->Publish(ctx, topic, input).ok());
    lock.lock();
    changed.wait_for(lock, 500ms, [&] { return output.has_value(); });
  }
  std::optional<json::Value> answer = output;
  lock.unlock();
  driver->second();
  return answer;
}

// A driver's data message for a device of the fixtures comes back from the
// service with the device's computed tags.
TEST(ServiceEndToEndTest, ADataMessageComesBackWithItsComputedTags) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  testing::PlatformSim sim({.fixtures = PIPELINE_FIXTURES, .etcd_endpoint = etcd.endpoint(), .instance_id = "sim-e2e"});
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, redis.address(), broker) +
                                                  "  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n");
  Process service = Start({"-c", path});
  ASSERT_TRUE(service.WaitForOutput("MQTT 已经连接", 30s)) << service.Stderr();

  auto output = RoundTrip(broker, {"data", "pp", "kinds", "d1"}, R"({"fields":{"a":2},"time":1700000000000})");
  ASSERT_TRUE(output.has_value()) << service.Stderr();
  const json::Object& message = output->as_object();
  EXPECT_EQ(message.at("tableId").as_string(), "kinds");
  const json::Object& fields = message.at("fields").as_object();
  ASSERT_TRUE(fields.count("rule_pi"));
  EXPECT_DOUBLE_EQ(fields.at("rule_pi").as_double(), 6.28);  // a has 2 decimal places
  EXPECT_FALSE(fields.count("a")) << "only computed tags are sent";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(15s), 0) << service.Stderr();
}

// A stop while a handler waits for a platform that does not answer ends
// within App.StopTimeout, with what was left named in the log.
TEST(ServiceLifecycleTest, AStopDuringAHangingPlatformCallEndsWithinItsBound) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  testing::PlatformSim sim({.fixtures = PIPELINE_FIXTURES, .etcd_endpoint = etcd.endpoint(), .instance_id = "sim-stop"});
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, redis.address(), broker) +
                                                  "  StopTimeout: 2\n"
                                                  "  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n");
  Process service = Start({"-c", path});
  ASSERT_TRUE(service.WaitForOutput("MQTT 已经连接", 30s)) << service.Stderr();
  ASSERT_TRUE(RoundTrip(broker, {"data", "pp", "kinds", "d1"}, R"({"fields":{"a":2},"time":1700000000000})"))
      << service.Stderr();

  // Every platform call now hangs for two minutes; a device not yet cached
  // sends its handler into one.
  sim.SetFault(R"({"method": "*", "delayMs": 120000})");
  EXPECT_FALSE(RoundTrip(broker, {"data", "pp", "kinds", "d2"}, R"({"fields":{"a":2},"time":1700000000000})", 2)
                   .has_value());
  const auto sent = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(15s), 0) << service.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s) << "the stop waited for the platform";
  EXPECT_TRUE(service.Stderr().find("stop did not finish within 2000 ms") != std::string::npos) << service.Stderr();
}

// Publishes a data message on each of `topics` once a second until the
// service logs `text` (the driver's connection comes up in the background);
// whether it did within 20 rounds.
bool PublishUntilLogged(const testing::MosquittoServer& broker, const Process& service,
                        const std::vector<std::vector<std::string>>& topics, const std::string& text) {
  config::MqttConfig mqtt;
  mqtt.Host = "127.0.0.1";
  mqtt.Port = broker.port();
  auto driver = mq::mqtt::NewMQTTClient(mqtt);
  if (!driver.ok()) {
    ADD_FAILURE() << driver.error().Text();
    return false;
  }
  bool logged = false;
  for (int round = 0; round < 20 && !logged; ++round) {
    for (const auto& topic : topics) {
      EXPECT_TRUE(
          driver->first->Publish(util::Context::Background(), topic, R"({"fields":{"a":1},"time":1700000000000})").ok());
    }
    logged = service.WaitForOutput(text, std::chrono::seconds(1));
  }
  driver->second();
  return logged;
}

// A script that sleeps, fed from many devices of one tenant, holds only its
// share of the handler slots: another tenant's formula keeps being answered,
// and a stop with such calls running and queued ends them and finishes
// within its bound. So with the scripts in the service and in script hosts.
class ServiceScriptLimitsTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(InServiceAndInHosts, ServiceScriptLimitsTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "InService" : "InHosts"; });

TEST_P(ServiceScriptLimitsTest, ASleepingScriptStallsNeitherOtherTenantsNorTheStop) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  testing::PlatformSim sim({.fixtures = SCRIPT_FIXTURES, .etcd_endpoint = etcd.endpoint(), .instance_id = "sim-scripts"});
  // Eight handler slots, of which one script may hold half: one call runs,
  // three wait for its interpreter, four slots stay free.
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, redis.address(), broker) +
                                                  "  StopTimeout: 5\n"
                                                  "  Script:\n    TimeLimit: 60\n    SlotShare: 50\n" +
                                                  "    Hosts: " + std::to_string(GetParam()) + "\n" +
                                                  "  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n");
  Process service = Start({"-c", path});
  ASSERT_TRUE(service.WaitForOutput("MQTT 已经连接", 30s)) << service.Stderr();
  ASSERT_TRUE(RoundTrip(broker, {"data", "pf", "calc", "f1"}, R"({"fields":{"a":1},"time":1700000000000})"))
      << service.Stderr();
  // Answering, it has finished starting: it has said where scripts run.
  EXPECT_EQ(service.Stderr().find("scripts run in 2 script hosts of at most 1024 MiB each") != std::string::npos,
            GetParam() == 2)
      << service.Stderr();

  std::vector<std::vector<std::string>> sleepers;
  for (int i = 1; i <= 30; ++i) sleepers.push_back({"data", "ps", "sleepy", (i < 10 ? "s0" : "s") + std::to_string(i)});
  ASSERT_TRUE(PublishUntilLogged(broker, service, sleepers, "calls of this script are already running or waiting"))
      << service.Stderr();

  // Every slot taken, the formula would wait for an hour's sleeps.
  auto answered = RoundTrip(broker, {"data", "pf", "calc", "f1"}, R"({"fields":{"a":21},"time":1700000001000})", 6);
  ASSERT_TRUE(answered.has_value()) << "the other tenant got no answer\n" << service.Stderr();
  EXPECT_DOUBLE_EQ(answered->as_object().at("fields").as_object().at("double").as_double(), 42);

  const auto sent = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(15s), 0) << service.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s) << "the stop waited for the scripts";
  EXPECT_EQ(service.Stderr().find("stop did not finish"), std::string::npos) << service.Stderr();
}

// Resident memory of process `pid` in MiB, from /proc.
double ResidentMiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// A script that fills memory, in script hosts: its host goes past its bound
// and is replaced, its tag fails with the out-of-memory error, and the
// service itself neither grows nor stops answering.
TEST(ServiceScriptHostsTest, AScriptPastItsHostsBoundFailsItsTagAndTheServiceGoesOn) {
  TempDir dir;
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  testing::PlatformSim sim({.fixtures = SCRIPT_FIXTURES, .etcd_endpoint = etcd.endpoint(), .instance_id = "sim-hosts"});
  std::string path = dir.Write("config.yaml", LocalConfig(dir, etcd, redis.address(), broker) +
                                                  "  Script:\n    Hosts: 2\n    HostMemory: 256\n"
                                                  "  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n");
  Process service = Start({"-c", path});
  ASSERT_TRUE(service.WaitForOutput("MQTT 已经连接", 30s)) << service.Stderr();
  ASSERT_TRUE(RoundTrip(broker, {"data", "pf", "calc", "f1"}, R"({"fields":{"a":1},"time":1700000000000})"))
      << service.Stderr();
  const double resident_before = ResidentMiBOf(service.pid());

  ASSERT_TRUE(PublishUntilLogged(broker, service, {{"data", "ps", "hog", "h1"}},
                                 "(past its memory bound of 256 MiB); the next call starts another"))
      << service.Stderr();
  EXPECT_TRUE(service.WaitForOutput("script stopped: out of memory (its script host went past 256 MiB)", 5s))
      << service.Stderr();

  auto answered = RoundTrip(broker, {"data", "pf", "calc", "f1"}, R"({"fields":{"a":21},"time":1700000001000})", 6);
  ASSERT_TRUE(answered.has_value()) << "the service stopped answering\n" << service.Stderr();
  EXPECT_DOUBLE_EQ(answered->as_object().at("fields").as_object().at("double").as_double(), 42);
  EXPECT_LT(ResidentMiBOf(service.pid()) - resident_before, 64) << "the script's memory landed in the service";
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(15s), 0) << service.Stderr();
}

// What a log shipper reads with Log.Format json: after the start line (text,
// written before logging is configured) one JSON object per line, whatever
// the values hold.
TEST(ServiceLogTest, JsonRecordsAreOneObjectPerLine) {
  TempDir dir;
  // A misspelt key with a quote, a tab, markup and a non-ASCII letter in its
  // name is logged; with no etcd endpoint start-up fails at once.
  std::string path = dir.Write("config.yaml", "GoroutineCount: 8\nApp:\n  ServerName: computed\n  RunMode: test\n"
                                              "  \"od\\\"d\\tkey<b>&é\": 1\n"
                                              "  Log:\n    Level: 4\n    Format: json\n    Output: stderr\n");
  Process service = Start({"-c", path});
  ASSERT_EQ(service.Wait(10s), 1) << service.Stderr();
  std::string err = service.Stderr();
  ASSERT_FALSE(err.empty());
  ASSERT_EQ(err.back(), '\n') << err;

  std::vector<std::string> lines;
  for (size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    lines.push_back(err.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 3u) << err;
  EXPECT_TRUE(lines[0].starts_with("time=")) << "the start line precedes the configuration: " << lines[0];
  bool warned = false;
  bool failed = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto record = json::Parse(lines[i]);
    ASSERT_TRUE(record.ok() && record->is_object()) << "line " << i << ": " << lines[i];
    for (const char* key : {"time", "level", "msg", "version"}) {
      ASSERT_NE(record->Find(key), nullptr) << key << " in " << lines[i];
    }
    EXPECT_EQ(lines[i].find_first_of("<>&\t"), std::string::npos) << "escaped: " << lines[i];
    const std::string& msg = record->Find("msg")->as_string();
    if (msg == "unknown configuration key app.od\"d\tkey<b>&é ignored") warned = true;
    if (record->Find("level")->as_string() == "error" && msg.find("no available endpoints") != std::string::npos) {
      failed = true;
    }
  }
  EXPECT_TRUE(warned) << err;
  EXPECT_TRUE(failed) << err;
}

}  // namespace
}  // namespace computed
