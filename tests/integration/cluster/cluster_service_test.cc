// Three instances of the service on one broker, etcd, Redis and platform:
// each input is answered exactly once by the group, a member that dies or
// stops hands its devices to the others, and a silent device is warned once
// per period by the group, never once per member.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "mq/mqtt/mqtt_client.h"
#include "mq/rabbitmq/rabbitmq_client.h"
#include "support/platform_sim.h"
#include "support/process.h"
#include "support/servers.h"

namespace computed {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// More devices than partitions, so by number alone some partitions must serve several devices.
constexpr int kDevices = 24;
// Goes into each member's configuration and is also the total that WaitUntilOwnedBy expects the
// members' gauges to add up to.
constexpr int kPartitions = 16;
constexpr int kLeaseTtl = 2;        // seconds
// Used as the warnInterval of the fixture and as the base of the tests' waiting times and of the
// smallest gap allowed between two warnings.
constexpr int kNoDataSeconds = 3;   // the silent device's period
// PublishRound sends nothing for this device, which is what makes it silent.
constexpr char kSilent[] = "m-silent";

// Project "cl", model "meter": t1 with a no-data setting, c1 = t1 + 1;
// devices m-1 .. m-<kDevices> and the silent one.
void WriteFixtures(const TempDir& dir) {
  dir.Write("fixtures/projects.json", R"([{"id": "cl", "name": "cluster"}])");
  // The formula adds 1 to t1, so an output carries its own input: a c1 of 1001 can only answer a
  // t1 of 1000. The observer counts answers by undoing that addition.
  dir.Write("fixtures/cl/models.json", R"([{"id": "meter", "title": "Meter",
    "device": {"tags": [{"id": "t1", "name": "t1", "type": "number",
      "timeoutWarn": {"level": "一般", "warnType": "fault", "warnInterval": )" +
                                           std::to_string(kNoDataSeconds) + R"(, "description": "silent"}}]},
    "computed": {"tags": [{"id": "c1", "type": "compute", "logic": {"type": "formulaLogic"},
                           "formulaLogic": "{{t1}} + 1"}]}}])");
  std::string devices = "[";
  for (int i = 1; i <= kDevices; ++i) {
    // Each entry ends with a comma; the silent device is added last without one and closes the
    // array, so the JSON stays valid for any kDevices.
    devices += R"({"id": "m-)" + std::to_string(i) + R"(", "name": "M )" + std::to_string(i) + R"(", "_table": "meter"},)";
  }
  devices += R"({"id": ")" + std::string(kSilent) + R"(", "name": "Silent", "_table": "meter"}])";
  dir.Write("fixtures/cl/devices.json", devices);
  dir.Write("fixtures/cl/rules.json", "[]");
  // The id "fault" is the warnType that the timeoutWarn setting of t1 refers to.
  dir.Write("fixtures/cl/settings.json", R"({"id": "cl-settings", "warning": {"warningkind": [
    {"id": "fault", "name": "故障", "alert": false, "handle": false}]}})");
}

// What the observer saw: outputs by device and input value, warnings of
// the silent device with their arrival times.
class Observer {
 public:
  // The handler keeps a pointer to this observer, so the client must be closed before the observer
  // goes; the fixture does that in TearDown.
  mq::MessageHandler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      auto value = json::Parse(payload);
      // A payload that is not a JSON object is dropped without a trace. Parsing happens before the
      // lock is taken, so handlers do not hold each other up with it.
      if (!value.ok() || !value->is_object()) return;
      std::lock_guard lock(mutex_);
      // The fourth topic part is the device, as in the inputs sent to data/cl/meter/m-1; the size
      // check comes first because parts may be shorter.
      if (topic.starts_with("warningStorage") && parts.size() >= 4 && parts[3] == kSilent) {
        warnings_.push_back(std::chrono::steady_clock::now());
      } else if (const json::Value* fields = value->Find("fields"); fields && fields->is_object()) {
        const json::Value* c1 = fields->Find("c1");
        // The observer also receives its own inputs, since it listens on "data"; they have t1 but
        // no c1 and are not counted. An output for m-1 with c1 = 1001 raises the count of {m-1,
        // 1000}, which starts at zero.
        if (c1 && c1->is_number() && parts.size() >= 4) ++outputs_[{parts[3], static_cast<int>(c1->as_double()) - 1}];
      }
      changed_.notify_all();
    };
  }
  // Waits until every (device, sequence) of `expected` has an output.
  bool WaitForAll(const std::vector<std::pair<std::string, int>>& expected, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& key : expected) {
        // One answer is enough here. Second answers do not fail the wait; Doubled finds them
        // afterwards.
        if (!outputs_.count(key)) return false;
      }
      return true;
    });
  }
  // The (device, sequence) pairs answered more than once.
  std::vector<std::string> Doubled() {
    // Tells only of what has arrived so far, so the tests let some time pass before calling it. A
    // pair answered twice reads "m-3#1001 x2".
    std::lock_guard lock(mutex_);
    std::vector<std::string> doubled;
    for (const auto& [key, count] : outputs_) {
      if (count > 1) doubled.push_back(key.first + "#" + std::to_string(key.second) + " x" + std::to_string(count));
    }
    return doubled;
  }
  int OutputsOf(const std::pair<std::string, int>& key) {
    std::lock_guard lock(mutex_);
    auto it = outputs_.find(key);
    return it == outputs_.end() ? 0 : it->second;
  }
  std::vector<std::chrono::steady_clock::time_point> Warnings() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can go through the times while handlers add further ones.
    return warnings_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, int>, int> outputs_;
  std::vector<std::chrono::steady_clock::time_point> warnings_;
};

enum class Broker { kMqtt, kRabbitMq };

// Gives each test its own etcd, Redis, platform, broker and observer, and starts members as real
// processes from written configuration files. The test then learns about them only from outside:
// through broker messages, the metrics and health endpoints, standard error and the exit status.
class ClusterServiceTest : public ::testing::TestWithParam<Broker> {
 protected:
  void SetUp() override {
    // The fixtures have to be on disk before the simulator below is given their folder.
    WriteFixtures(dir_);
    sim_ = std::make_unique<testing::PlatformSim>(testing::PlatformSimOptions{
        .fixtures = dir_.path() + "/fixtures", .etcd_endpoint = etcd_.endpoint(), .instance_id = "sim-cluster"});
    // Just one of mqtt_ and rabbit_ is set, and the helpers choose the broker by testing mqtt_.
    if (GetParam() == Broker::kMqtt) {
      mqtt_ = std::make_unique<testing::MosquittoServer>();
    } else {
      rabbit_ = std::make_unique<testing::RabbitMqServer>();
    }
    // The observer subscribes before any member is started, so that it can hear their first
    // outputs.
    ConnectObserver();
  }
  void TearDown() override {
    for (auto& [id, member] : members_) {
      // A test that ends early may leave a member stopped, and a stopped process does not handle
      // SIGTERM until it is continued. For a running one SIGCONT changes nothing.
      member.process->Signal(SIGCONT);
      member.process->Signal(SIGTERM);
    }
    // Waiting starts only after every member has been told to end, so the shutdowns run side by
    // side.
    for (auto& [id, member] : members_) member.process->Wait(15s);
    // Empty when the observer could not connect. Otherwise the client must end here, because
    // observer_ is declared after client_ and is therefore destroyed before it.
    if (close_client_) close_client_();
  }

  std::string BrokerSection() const {
    if (mqtt_) {
      return "  MQ:\n    MQType: mqtt\n    MQTT:\n      Host: 127.0.0.1\n      Port: " + std::to_string(mqtt_->port()) +
             "\n      ClientIdPrefix: computed\n";
    }
    return "  MQ:\n    MQType: rabbit\n    RabbitMQ:\n      Host: 127.0.0.1\n      Port: " +
           std::to_string(rabbit_->port()) +
           "\n      Username: guest\n      Password: guest\n      VHost: /\n      Exchange: iot\n      Queue: computed\n";
  }

  // Same exchange as the members but a queue of the caller's choosing. Consumers of one RabbitMQ
  // queue divide its messages, so an observer on the members' queue "computed" would take inputs
  // away from them.
  config::RabbitMQConfig RabbitConfig(const std::string& queue) const {
    config::RabbitMQConfig config;
    config.Host = "127.0.0.1";
    config.Port = rabbit_->port();
    config.Username = "guest";
    config.Password = "guest";
    config.VHost = "/";
    config.Exchange = "iot";
    config.Queue = queue;
    return config;
  }

  // An observer of outputs and warnings, which also publishes the inputs.
  void ConnectObserver() {
    if (mqtt_) {
      config::MqttConfig mqtt;
      mqtt.Host = "127.0.0.1";
      mqtt.Port = mqtt_->port();
      mqtt.ClientIdPrefix = "observer";
      auto made = mq::mqtt::NewMQTTClient(mqtt);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client_ = made->first;
      close_client_ = made->second;
    } else {
      auto made = mq::rabbitmq::NewRabbitMQClient(RabbitConfig("observer"));
      ASSERT_TRUE(made.ok()) << made.error().Text();
      // The client comes with the function that closes it; both are kept, and TearDown calls the
      // second.
      client_ = made->first;
      close_client_ = made->second;
    }
    auto ctx = util::Context::Background();
    for (const char* topic : {"data", "warningStorage"}) {
      ASSERT_TRUE(client_->Consume(ctx, {topic, "#"}, 4, observer_.Handler()).ok());
    }
  }

  // Writes the configuration of member `name` with cluster id `instance_id`;
  // its path.
  std::string WriteConfig(const std::string& name, const std::string& instance_id, int metrics_port) {
    // Files are named by `name`, while the cluster knows the member by `instance_id`. That lets
    // the test start "twin" with the id "a" without overwriting the configuration or database of
    // the real a.
    const std::string config =
        "GoroutineCount: 8\nApp:\n  ServerName: computed\n  RunMode: test\n  Log:\n    Level: 4\n    Output: stderr\n"
        "  EtcdConfig: /computed/config/\n  Etcd:\n    Endpoints: [" +
        etcd_.endpoint() + "]\n    DialTimeout: 5\n  Redis:\n    Addrs: [" + redis_.address() +
        "]\n    PoolSize: 2\n  Gorm:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " + dir_.path() + "/" + name +
        ".db\n" + BrokerSection() + "  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n" +
        "  Metrics:\n    Enable: true\n    Host: 127.0.0.1\n    Port: " + std::to_string(metrics_port) +
        "\n  Cluster:\n    Enable: true\n    InstanceID: " + instance_id + "\n    Partitions: " +
        std::to_string(kPartitions) + "\n    LeaseTTL: " + std::to_string(kLeaseTtl) + "\n";
    return dir_.Write(name + ".yaml", config);
  }

  std::unique_ptr<Process> Launch(const std::string& config_path) {
    // A configuration key set in the environment of the test run must not reach the member, whose
    // configuration is plain text.
    return std::make_unique<Process>(Process::Options{
        .args = {COMPUTED_BINARY, "-c", config_path}, .unset_env = {"COMPUTED_CONFIG_KEY", "COMPUTED_CONFIG_KEY_FILE"}});
  }

  void StartMember(const std::string& id) {
    Member& member = members_[id];
    // The port is chosen before the configuration is written and kept in the member, since Metric
    // and Health need it to find the process.
    member.metrics_port = testing::FreePort();
    member.process = Launch(WriteConfig(id, id, member.metrics_port));
  }

  // A member's metric (a gauge without labels), or nothing when it does not
  // answer.
  std::optional<double> Metric(const std::string& id, const std::string& name) {
    httplib::Client http("127.0.0.1", members_[id].metrics_port);
    http.set_connection_timeout(1s);
    http.set_read_timeout(1s);
    auto answer = http.Get("/metrics");
    if (!answer || answer->status != 200) return std::nullopt;
    // The newline and the trailing space make this match a whole name at the start of a line.
    // Comment lines, longer names with the same beginning and series with labels, where "{"
    // follows the name, are passed over.
    const std::string prefix = "\n" + name + " ";
    auto at = answer->body.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    // stod stops at the end of the number, so the rest of the page after it does no harm.
    return std::stod(answer->body.substr(at + prefix.size()));
  }
  int Health(const std::string& id) {
    httplib::Client http("127.0.0.1", members_[id].metrics_port);
    http.set_connection_timeout(1s);
    http.set_read_timeout(1s);
    auto answer = http.Get("/healthz");
    // 0 stands for no answer at all, which no HTTP status can be confused with.
    return answer ? answer->status : 0;
  }

  // Waits until the members `ids` own all partitions between them, each
  // partition once.
  bool WaitUntilOwnedBy(const std::vector<std::string>& ids, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      double owned = 0;
      bool all = true;
      for (const auto& id : ids) {
        auto value = Metric(id, "computed_cluster_partitions_owned");
        // The total alone is not enough: with 8, 8 and 0 it is already 16 while the third member
        // has no share. A member that gives no answer also keeps the wait going, instead of
        // counting as zero.
        if (!value || *value == 0) all = false;
        owned += value.value_or(0);
      }
      // The gauges are read one after another, so during a change of hands the sum can be off; the
      // loop then simply tries again after 100 ms.
      if (all && owned == kPartitions) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Publishes sequence `seq` for every device; the pairs expected back.
  std::vector<std::pair<std::string, int>> PublishRound(int seq) {
    // PublishRound(1000) sends t1 = 1000 for m-1 to m-24 and returns the 24 pairs {m-1, 1000} to
    // {m-24, 1000}, the keys under which the observer counts the answers.
    std::vector<std::pair<std::string, int>> expected;
    auto ctx = util::Context::Background();
    for (int i = 1; i <= kDevices; ++i) {
      const std::string device = "m-" + std::to_string(i);
      const std::string body = R"({"fields":{"t1":)" + std::to_string(seq) + "}}";
      EXPECT_TRUE(client_->Publish(ctx, {"data", "cl", "meter", device}, body).ok());
      expected.emplace_back(device, seq);
    }
    return expected;
  }

  // Used after << in assertions, whose right side is evaluated only on failure, so a passing test
  // does not collect the logs.
  std::string Logs() {
    std::string logs;
    for (auto& [id, member] : members_) logs += "----- " + id + "\n" + member.process->Stderr();
    return logs;
  }

  struct Member {
    int metrics_port = 0;
    std::unique_ptr<Process> process;
  };

  // Fields are destroyed from the last to the first, so member processes go before the broker, the
  // platform, Redis and etcd they use, and the folder with their files goes last.
  TempDir dir_;
  testing::EtcdServer etcd_;
  testing::RedisServer redis_;
  std::unique_ptr<testing::PlatformSim> sim_;
  std::unique_ptr<testing::MosquittoServer> mqtt_;
  std::unique_ptr<testing::RabbitMqServer> rabbit_;
  std::shared_ptr<mq::MQ> client_;
  std::function<void()> close_client_;
  Observer observer_;
  std::map<std::string, Member> members_;
};

// Rounds of inputs until one is answered in full (the members subscribe
// while they start); the sequence numbers after it are the test's.
void Settle(Observer& observer, int& seq,
            const std::function<std::vector<std::pair<std::string, int>>(int)>& round) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // seq moves on with every attempt, so a late answer to an unfinished round cannot be taken for
    // a second answer to a later one. If 1002 is the first round answered in full, the test
    // continues with 1003.
    if (observer.WaitForAll(round(seq++), 1s)) return;
  }
  ADD_FAILURE() << "no round of inputs was answered in full";
}

TEST_P(ClusterServiceTest, EachInputIsAnsweredOnceAndASilentDeviceWarnedOncePerPeriod) {
  for (const char* id : {"a", "b", "c"}) StartMember(id);
  ASSERT_TRUE(WaitUntilOwnedBy({"a", "b", "c"})) << Logs();
  int seq = 1000;
  Settle(observer_, seq, [this](int s) { return PublishRound(s); });
  // Five rounds of 24 devices, 120 pairs in all, collected first and awaited together.
  std::vector<std::pair<std::string, int>> expected;
  for (int round = 0; round < 5; ++round) {
    auto sent = PublishRound(seq++);
    expected.insert(expected.end(), sent.begin(), sent.end());
  }
  ASSERT_TRUE(observer_.WaitForAll(expected, 20s)) << Logs();
  // The silent device: warned by one member each period.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kNoDataSeconds + 1));
  // Checked after the 10 s sleep above rather than right after WaitForAll, so that a second answer
  // has had time to arrive.
  EXPECT_EQ(observer_.Doubled(), std::vector<std::string>{}) << Logs();
  auto warnings = observer_.Warnings();
  // The sleep covers three periods, but two warnings are enough, which leaves room for where in a
  // period the wait began.
  EXPECT_GE(warnings.size(), 2u) << Logs();
  for (size_t i = 1; i < warnings.size(); ++i) {
    // Duration division works in whole seconds here: 3 s / 2 is 1 s. Warnings of two members for
    // the same period would lie closer together than that, while those of successive periods are
    // further apart.
    EXPECT_GE(warnings[i] - warnings[i - 1], std::chrono::seconds(kNoDataSeconds) / 2)
        << "two warnings within one period: " << Logs();
  }
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(Health(id), 200) << id;

  // A second live instance with a member's id is refused once that
  // member's lease has shown it lives.
  auto twin = Launch(WriteConfig("twin", "a", testing::FreePort()));
  // The twin cannot be refused at once, as its id might belong to a crashed member whose lease is
  // still running. The wait therefore allows the lease time and 20 s more, and expects the program
  // to end by itself with status 1.
  EXPECT_EQ(twin->Wait(std::chrono::seconds(kLeaseTtl + 20)), 1) << twin->Stderr();
  EXPECT_NE(twin->Stderr().find("cluster instance id a is already in use by a live instance"), std::string::npos)
      << twin->Stderr();
}

// Covers a member that dies without a word: its partitions become free only when its lease in etcd
// runs out, and from then on the other two must answer for every device.
TEST_P(ClusterServiceTest, AKilledMembersDevicesAreAnsweredAgainOnceItsLeaseEnds) {
  for (const char* id : {"a", "b", "c"}) StartMember(id);
  ASSERT_TRUE(WaitUntilOwnedBy({"a", "b", "c"})) << Logs();
  int seq = 2000;
  Settle(observer_, seq, [this](int s) { return PublishRound(s); });
  // SIGKILL cannot be handled, so b neither leaves the cluster nor closes its broker connection in
  // an orderly way.
  members_["b"].process->Signal(SIGKILL);
  members_["b"].process->Wait(5s);
  // Must come before the next rounds: an MQTT input sent while a partition has no owner could go
  // unanswered and fail the wait below.
  ASSERT_TRUE(WaitUntilOwnedBy({"a", "c"})) << Logs();
  std::vector<std::pair<std::string, int>> expected;
  for (int round = 0; round < 3; ++round) {
    auto sent = PublishRound(seq++);
    expected.insert(expected.end(), sent.begin(), sent.end());
  }
  ASSERT_TRUE(observer_.WaitForAll(expected, 20s)) << Logs();
  std::this_thread::sleep_for(1s);
  if (GetParam() == Broker::kMqtt) {
    EXPECT_EQ(observer_.Doubled(), std::vector<std::string>{}) << Logs();
  } else {
    // What b had taken and not acknowledged is delivered again: counted,
    // never more than b could hold.
    EXPECT_LE(observer_.Doubled().size(), 3u * kDevices) << Logs();
  }
}

// Covers a member that is frozen past its lease and then wakes still believing in its old share.
// Nothing may be answered twice, by it and by the members that took over, and it must find its way
// back into the group.
TEST_P(ClusterServiceTest, AStoppedMemberActsOnNothingWhenItIsContinued) {
  for (const char* id : {"a", "b", "c"}) StartMember(id);
  ASSERT_TRUE(WaitUntilOwnedBy({"a", "b", "c"})) << Logs();
  int seq = 3000;
  Settle(observer_, seq, [this](int s) { return PublishRound(s); });
  // Unlike a kill, this leaves the process and its connections in place; b merely stops renewing
  // its lease.
  members_["b"].process->Signal(SIGSTOP);
  // Twice the lease time, 4 s, so b's own deadline has surely passed by the time it is continued.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kLeaseTtl));
  ASSERT_TRUE(WaitUntilOwnedBy({"a", "c"})) << Logs();
  // This round is sent while b is stopped. On RabbitMQ its answers are awaited only further down,
  // together with the later rounds.
  std::vector<std::pair<std::string, int>> expected = PublishRound(seq++);
  // On MQTT the others answer for b at once. RabbitMQ keeps b the active
  // consumer of its queues while its connection lives: they wait for it.
  if (GetParam() == Broker::kMqtt) {
    ASSERT_TRUE(observer_.WaitForAll(expected, 20s)) << Logs();
  }
  // Continued: b finds its lease deadline passed and acts on nothing it
  // held, though its broker connection delivers what came meanwhile.
  members_["b"].process->Signal(SIGCONT);
  for (int round = 0; round < 5; ++round) {
    auto sent = PublishRound(seq++);
    expected.insert(expected.end(), sent.begin(), sent.end());
    // The pauses spread the inputs over about a second, so that they fall into the time in which b
    // wakes, gives up its old share and joins again.
    std::this_thread::sleep_for(200ms);
  }
  // Covers six rounds, 144 pairs: the one sent during the stop and the five sent after it.
  ASSERT_TRUE(observer_.WaitForAll(expected, 20s)) << Logs();
  ASSERT_TRUE(WaitUntilOwnedBy({"a", "b", "c"})) << "b joins again: " << Logs();
  auto sent = PublishRound(seq++);
  ASSERT_TRUE(observer_.WaitForAll(sent, 20s)) << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(kNoDataSeconds));
  // Holds for both brokers, unlike after a kill, where RabbitMQ may deliver unacknowledged inputs
  // again.
  EXPECT_EQ(observer_.Doubled(), std::vector<std::string>{}) << Logs();
  auto warnings = observer_.Warnings();
  // Starts at the second warning, so no warning or a single one passes; this test limits only how
  // close together they may come.
  for (size_t i = 1; i < warnings.size(); ++i) {
    EXPECT_GE(warnings[i] - warnings[i - 1], std::chrono::seconds(kNoDataSeconds) / 2)
        << "two warnings within one period: " << Logs();
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, ClusterServiceTest, ::testing::Values(Broker::kMqtt, Broker::kRabbitMq),
                         [](const ::testing::TestParamInfo<Broker>& info) {
                           // The name becomes part of the test's name, where GoogleTest allows
                           // only letters, digits and underscores.
                           return info.param == Broker::kMqtt ? "Mqtt" : "RabbitMq";
                         });

}  // namespace
}  // namespace computed
