// The service under a service manager's eye: its own NOTIFY_SOCKET and
// watchdog, against real servers. Readiness, the start-up status lines, the
// pings and the stop come in that order; a wedged intake ends the pings.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/mqtt/mqtt_client.h"
#include "support/notify_listener.h"
#include "support/platform_sim.h"
#include "support/process.h"
#include "support/servers.h"

namespace computed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpGet;
using testing::NotifyListener;

// The real servers, platform-sim and the service, with a watchdog of
// `watchdog` and one handler slot, so that one hanging handler holds the
// delivery path.
class NotifiedService {
 public:
  explicit NotifiedService(std::chrono::microseconds watchdog)
      : sim_({.fixtures = PIPELINE_FIXTURES, .etcd_endpoint = etcd_.endpoint(), .instance_id = "sim-notify"}) {
    const std::string config =
        "GoroutineCount: 1\nApp:\n  ServerName: computed\n  RunMode: test\n  Log:\n    Level: 4\n    Output: stderr\n"
        "  Metrics:\n    Enable: true\n    Host: 127.0.0.1\n    Port: " + std::to_string(metrics_port_) +
        "\n  EtcdConfig: /computed/config/\n  Etcd:\n    Endpoints: [" + etcd_.endpoint() +
        "]\n    DialTimeout: 5\n  Redis:\n    Addrs: [" + redis_.address() + "]\n    PoolSize: 2\n" +
        "  Gorm:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " + dir_.path() + "/computed.db\n" +
        "  MQ:\n    MQType: mqtt\n    MQTT:\n      Host: 127.0.0.1\n      Port: " + std::to_string(broker_.port()) +
        "\n      ClientIdPrefix: computed\n  API:\n    AK: test-ak\n    SK: test-sk\n    Type: tenant\n";
    const std::string path = dir_.Write("config.yaml", config);
    std::map<std::string, std::string> env{{"NOTIFY_SOCKET", listener_.name()}};
    if (watchdog.count() > 0) env["WATCHDOG_USEC"] = std::to_string(watchdog.count());
    service_ = std::make_unique<testing::Process>(testing::Process::Options{
        .args = {COMPUTED_BINARY, "-c", path},
        .env = env,
        .unset_env = {"COMPUTED_CONFIG_KEY", "COMPUTED_CONFIG_KEY_FILE", "WATCHDOG_PID"}});
  }

  NotifyListener& listener() { return listener_; }
  testing::Process& service() { return *service_; }
  testing::PlatformSim& sim() { return sim_; }
  int metrics_port() const { return metrics_port_; }

  // Publishes `input` for `device` until its output comes back; false
  // after `attempts` half seconds.
  bool RoundTrip(const std::string& device, int attempts = 40) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const size_t before = Outputs(device);
      (void)Publish(device);
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, 500ms, [&] { return outputs_[device] > before; })) return true;
    }
    return false;
  }

  bool Publish(const std::string& device) {
    return Driver().Publish(util::Context::Background(), {"data", "pp", "kinds", device},
                            R"({"fields":{"a":2},"time":1700000000000})")
        .ok();
  }

  size_t Outputs(const std::string& device) {
    std::lock_guard lock(mutex_);
    return outputs_[device];
  }

  ~NotifiedService() {
    service_.reset();
    if (driver_) driver_->second();
  }

 private:
  mq::MQ& Driver() {
    if (!driver_) {
      config::MqttConfig mqtt;
      mqtt.Host = "127.0.0.1";
      mqtt.Port = broker_.port();
      auto driver = mq::mqtt::NewMQTTClient(mqtt);
      EXPECT_TRUE(driver.ok()) << driver.error().Text();
      driver_ = std::move(*driver);
      (void)driver_->first->Consume(util::Context::Background(), {"data", "pp", "kinds", "+"}, -1,
                                    [this](const std::string&, const std::vector<std::string>& parts,
                                           const std::string& payload) {
                                      if (payload.find("rule_pi") == std::string::npos) return;  // an input
                                      std::lock_guard lock(mutex_);
                                      ++outputs_[parts.back()];
                                      changed_.notify_all();
                                    });
    }
    return *driver_->first;
  }

  testing::TempDir dir_;
  testing::EtcdServer etcd_;
  testing::RedisServer redis_;
  testing::MosquittoServer broker_;
  testing::PlatformSim sim_;
  NotifyListener listener_;
  const int metrics_port_ = testing::FreePort();
  std::unique_ptr<testing::Process> service_;
  std::optional<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>> driver_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, size_t> outputs_;
};

std::vector<std::string> Texts(const std::vector<NotifyListener::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(message.text);
  return texts;
}

size_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

TEST(ServiceNotifyTest, StatusLinesThenReadyThenPingsThenStopping) {
  NotifiedService run(400ms);
  ASSERT_TRUE(run.listener().bound());
  ASSERT_TRUE(run.listener().WaitFor("READY=1", 60s)) << run.service().Stderr();
  // Ready is what /healthz says.
  EXPECT_EQ(HttpGet(run.metrics_port(), "/healthz").find(" 200 "), 8u) << run.service().Stderr();
  ASSERT_TRUE(run.RoundTrip("d1")) << run.service().Stderr();
  ASSERT_TRUE(run.listener().WaitForCount(run.listener().Messages().size() + 4, 10s));
  run.service().Signal(SIGTERM);
  ASSERT_EQ(run.service().Wait(20s), 0) << run.service().Stderr();

  const auto messages = run.listener().Messages();
  const auto texts = Texts(messages);
  const std::string all = ::testing::PrintToString(texts);
  // The start-up steps in their order, all before READY.
  const std::vector<std::string> steps{"STATUS=start-up: configuration", "STATUS=start-up: etcd",
                                       "STATUS=start-up: redis",         "STATUS=start-up: sql",
                                       "STATUS=start-up: broker",        "STATUS=start-up: computation service",
                                       "STATUS=start-up: application frame"};
  const size_t ready = IndexOf(texts, "READY=1");
  size_t previous = 0;
  for (const auto& step : steps) {
    const size_t at = IndexOf(texts, step);
    EXPECT_LT(at, ready) << step << "\n" << all;
    EXPECT_LE(previous, at) << step << "\n" << all;
    previous = at;
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "READY=1"), 1) << all;
  EXPECT_EQ(IndexOf(texts, "STATUS=running"), ready - 1) << all;
  // Pings only after READY, none after STOPPING, STOPPING once and the
  // status line of the stop after it.
  const size_t stopping = IndexOf(texts, "STOPPING=1");
  ASSERT_LT(stopping, texts.size()) << all;
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "STOPPING=1"), 1) << all;
  EXPECT_EQ(IndexOf(texts, "STATUS=stopping"), stopping + 1) << all;
  std::vector<Clock::time_point> pings;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] != "WATCHDOG=1") continue;
    EXPECT_GT(i, ready) << all;
    EXPECT_LT(i, stopping) << all;
    pings.push_back(messages[i].at);
  }
  ASSERT_GE(pings.size(), 4u) << all;
  // Paced by half of WATCHDOG_USEC (200 ms): a timer never fires early.
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], 150ms) << all;
}

// One handler slot; a platform that holds its calls sends the handler of a
// device not yet cached into one, and the next message waits for the slot
// on the broker's thread: the intake is wedged until the call comes back.
TEST(ServiceNotifyTest, AWedgedIntakeStopsThePingsUntilItMovesAgain) {
  NotifiedService run(1s);
  ASSERT_TRUE(run.listener().bound());
  ASSERT_TRUE(run.listener().WaitFor("READY=1", 60s)) << run.service().Stderr();
  ASSERT_TRUE(run.RoundTrip("d1")) << run.service().Stderr();
  std::this_thread::sleep_for(1600ms);

  run.sim().SetFault(R"({"method": "*", "delayMs": 6000})");
  const auto wedged = Clock::now();
  ASSERT_TRUE(run.Publish("d2"));
  ASSERT_TRUE(run.Publish("d3"));
  ASSERT_TRUE(run.service().WaitForOutput("watchdog pings withheld", 5s)) << run.service().Stderr();
  std::this_thread::sleep_for(wedged + 4s - Clock::now());
  // Calls from now on are answered; the one in progress still takes its time.
  run.sim().ClearFaults();
  ASSERT_TRUE(run.service().WaitForOutput("watchdog pings resumed", 20s)) << run.service().Stderr();
  const auto resumed = Clock::now();
  const size_t seen = run.listener().Messages().size();
  ASSERT_TRUE(run.listener().WaitForCount(seen + 2, 10s));
  run.service().Signal(SIGTERM);
  ASSERT_EQ(run.service().Wait(20s), 0) << run.service().Stderr();

  std::vector<Clock::time_point> pings;
  for (const auto& message : run.listener().Messages()) {
    if (message.text == "WATCHDOG=1") pings.push_back(message.at);
  }
  const auto count_in = [&](Clock::time_point from, Clock::time_point to) {
    return std::count_if(pings.begin(), pings.end(), [&](auto at) { return at >= from && at < to; });
  };
  // Wedged within two periods (half a second each), and no ping from then
  // until the held call returned (six seconds after it began).
  EXPECT_GE(count_in(wedged - 1500ms, wedged), 2) << "pings before the wedge";
  EXPECT_EQ(count_in(wedged + 1500ms, wedged + 5s), 0) << run.service().Stderr();
  EXPECT_GE(count_in(resumed, Clock::now()), 1) << "pings after it";
  EXPECT_GE(run.Outputs("d3") + run.Outputs("d2"), 1u) << "the held messages were handled in the end";
}

}  // namespace
}  // namespace computed
