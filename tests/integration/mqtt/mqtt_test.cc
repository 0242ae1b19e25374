// The MQTT transport against a real mosquitto on a free loopback port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "log/logger.h"
#include "mq/mqtt/mqtt_client.h"
#include "mq/mqtt/mqtt_transport.h"
#include "mq/new_mq.h"
#include "support/gate.h"
#include "support/log_helpers.h"
#include "support/servers.h"

namespace computed::mq::mqtt {
namespace {

using namespace std::chrono_literals;

// Keeps the messages of the records written to the process-wide logger.
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Waits until a message starting with `start` was logged; returns it.
  std::optional<std::string> WaitFor(const std::string& start, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(messages_mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& message : messages_) {
        if (message.starts_with(start)) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(messages_mutex_);
    return messages_;
  }
  void Clear() {
    std::lock_guard lock(messages_mutex_);
    messages_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto fields = log::testing::ParseTextRecord(std::string(msg.payload.data(), msg.payload.size()));
    if (!fields) return;
    const std::string* text = log::testing::FindField(*fields, "msg");
    if (text == nullptr) return;
    std::lock_guard lock(messages_mutex_);
    messages_.push_back(*text);
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex messages_mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

// Messages received by a handler, in arrival order.
class Inbox {
 public:
  struct Message {
    std::string topic;
    std::vector<std::string> parts;
    std::string payload;
  };
  MessageHandler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lock(mutex_);
      messages_.push_back({topic, parts, payload});
      changed_.notify_all();
    };
  }
  bool WaitCount(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

config::MqttConfig Settings(const testing::MosquittoServer& broker) {
  config::MqttConfig config;
  config.Host = "127.0.0.1";
  config.Port = broker.port();
  config.ConnectTimeout = 5;
  return config;
}

std::shared_ptr<MQ> Connect(const config::MqttConfig& config, std::function<void()>* close = nullptr) {
  auto made = NewMQTTClient(config);
  if (!made.ok()) {
    ADD_FAILURE() << made.error().Text();
    return nullptr;
  }
  if (close != nullptr) *close = made->second;
  return made->first;
}

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HasProgram("mosquitto")) GTEST_SKIP() << "mosquitto is not installed";
    log_ = std::make_shared<CapturedLog>();
    log::Default().SetOutput(log_);
    broker_ = std::make_unique<testing::MosquittoServer>();
  }
  void TearDown() override { log::Default().SetOutput(log::StderrSink()); }

  std::shared_ptr<CapturedLog> log_;
  std::unique_ptr<testing::MosquittoServer> broker_;
  const util::Context ctx_ = util::Context::Background();
};

TEST_F(MqttTest, PublishedMessagesArriveSplitByTheLimit) {
  auto mq = Connect(Settings(*broker_));
  ASSERT_TRUE(mq);
  struct Case {
    std::vector<std::string> filter;
    int limit;
    std::vector<std::string> topic;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {{"data", "#"}, 4, {"data", "p1", "t1", "d1"}, {"data", "p1", "t1", "d1"}},
      {{"five", "#"}, 4, {"five", "p1", "t1", "d1", "x"}, {"five", "p1", "t1", "d1/x"}},
      {{"all", "+", "+"}, -1, {"all", "p1", "t1"}, {"all", "p1", "t1"}},
      {{"none", "#"}, 0, {"none", "p1"}, {}},
      {{"one", "#"}, 1, {"one", "p1", "t1"}, {"one/p1/t1"}},
  };
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const Case& c : cases) {
    inboxes.push_back(std::make_unique<Inbox>());
    ASSERT_TRUE(mq->Consume(ctx_, c.filter, c.limit, inboxes.back()->Handler()).ok());
  }
  const std::string payload("{\"v\":1}\0\xff tail", 14);
  for (const Case& c : cases) ASSERT_TRUE(mq->Publish(ctx_, c.topic, payload).ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(inboxes[i]->WaitCount(1)) << cases[i].filter[0];
    auto messages = inboxes[i]->Messages();
    ASSERT_EQ(messages.size(), 1u) << cases[i].filter[0];
    std::string topic;
    for (const auto& part : cases[i].topic) topic += (topic.empty() ? "" : "/") + part;
    EXPECT_EQ(messages[0].topic, topic);
    EXPECT_EQ(messages[0].parts, cases[i].parts) << topic;
    EXPECT_EQ(messages[0].payload, payload) << topic;
  }
}

TEST_F(MqttTest, UnSubscriptionEndsDelivery) {
  auto mq = Connect(Settings(*broker_));
  ASSERT_TRUE(mq);
  Inbox gone, marker;
  ASSERT_TRUE(mq->Consume(ctx_, {"gone", "#"}, -1, gone.Handler()).ok());
  ASSERT_TRUE(mq->Consume(ctx_, {"marker"}, -1, marker.Handler()).ok());
  ASSERT_TRUE(mq->Publish(ctx_, {"gone", "1"}, "a").ok());
  ASSERT_TRUE(gone.WaitCount(1));

  ASSERT_TRUE(mq->UnSubscription(ctx_, {"gone", "#"}).ok());
  ASSERT_TRUE(mq->Publish(ctx_, {"gone", "2"}, "b").ok());
  ASSERT_TRUE(mq->Publish(ctx_, {"marker"}, "m").ok());
  // The broker keeps the order of one connection: once the marker is in,
  // a message of the ended subscription would have arrived before it.
  ASSERT_TRUE(marker.WaitCount(1));
  EXPECT_EQ(gone.Messages().size(), 1u);
}

TEST_F(MqttTest, OrderKeepsArrivalOrderAndOtherwiseHandlersOverlap) {
  for (bool order : {true, false}) {
    config::MqttConfig config = Settings(*broker_);
    config.Order = order;
    auto mq = Connect(config);
    ASSERT_TRUE(mq);
    constexpr int kMessages = 200;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> arrived;
    int active = 0, max_active = 0;
    bool first = true;
    std::minstd_rand random(7);
    ASSERT_TRUE(mq->Consume(ctx_, {"seq"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                              int delay;
                              {
                                std::unique_lock lock(mutex);
                                max_active = std::max(max_active, ++active);
                                changed.notify_all();
                                // Unordered, the first call waits for a second
                                // one to run beside it.
                                if (!order && std::exchange(first, false)) {
                                  changed.wait_for(lock, 10s, [&] { return active > 1; });
                                }
                                delay = static_cast<int>(random() % 300);
                              }
                              std::this_thread::sleep_for(std::chrono::microseconds(delay));
                              std::lock_guard lock(mutex);
                              --active;
                              arrived.push_back(std::stoi(payload));
                              changed.notify_all();
                            })
                    .ok());
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(mq->Publish(ctx_, {"seq"}, std::to_string(i)).ok());
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return arrived.size() == kMessages; })) << arrived.size();
    if (order) {
      EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
      EXPECT_EQ(max_active, 1);
    } else {
      EXPECT_GT(max_active, 1);
    }
  }
}

// Subscribes again on every connection, as the service's intake does.
class Resubscriber : public Callback {
 public:
  explicit Resubscriber(Inbox& inbox) : inbox_(inbox) {}
  util::Status Connect(MQ& mq) override {
    util::Status status = mq.Consume(util::Context::Background(), {"again", "#"}, 2, inbox_.Handler());
    std::lock_guard lock(mutex_);
    ++connects_;
    changed_.notify_all();
    return status;
  }
  util::Status Lost(MQ&) override {
    std::lock_guard lock(mutex_);
    ++losts_;
    changed_.notify_all();
    return util::Ok();
  }
  bool WaitCounts(int connects, int losts, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connects_ >= connects && losts_ >= losts; });
  }

 private:
  Inbox& inbox_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connects_ = 0;
  int losts_ = 0;
};

// A connection may drop again right after the broker comes back (seen on
// loaded machines); the resubscription of that Connect then fails without
// ending the process, and the next reconnection's Connect subscribes.
TEST_F(MqttTest, BrokerRestartLogsBothEventsAndResubscriptionReceives) {
  config::MQConfig config;
  config.MQType = "mqtt";
  config.MQTT = Settings(*broker_);
  config.MQTT.ClientIdPrefix = "restart";
  auto made = NewMQ(config);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto [mq, close] = *made;
  ASSERT_TRUE(log_->WaitFor("MQTT 已经连接").has_value());

  Inbox inbox;
  auto callback = std::make_shared<Resubscriber>(inbox);
  mq->Callback(callback);
  ASSERT_TRUE(mq->Consume(ctx_, {"again", "#"}, 2, inbox.Handler()).ok());
  log_->Clear();

  broker_->Stop();
  ASSERT_TRUE(callback->WaitCounts(0, 1));
  auto lost = log_->WaitFor("MQTT Lost错误: ");
  ASSERT_TRUE(lost.has_value());
  EXPECT_GT(lost->size(), std::string("MQTT Lost错误: ").size()) << "the cause is missing";
  EXPECT_FALSE(mq->Publish(ctx_, {"again", "x"}, "while down").ok());

  broker_->Start();
  ASSERT_TRUE(callback->WaitCounts(1, 1));
  ASSERT_TRUE(log_->WaitFor("MQTT 已经连接").has_value());
  // The lost line comes before the connected line.
  auto messages = log_->Messages();
  auto lost_at = std::find_if(messages.begin(), messages.end(), [](auto& m) { return m.starts_with("MQTT Lost"); });
  auto connected_at = std::find(messages.begin(), messages.end(), "MQTT 已经连接");
  EXPECT_LT(lost_at, connected_at);

  // Published until it arrives: a message sent while a fresh connection
  // drops again is lost (at most once), and the next Connect resubscribes.
  bool arrived = false;
  for (int attempt = 0; attempt < 50 && !arrived; ++attempt) {
    (void)mq->Publish(ctx_, {"again", "p1", "t1"}, "after");
    arrived = inbox.WaitCount(1, 400ms);
  }
  ASSERT_TRUE(arrived) << ::testing::PrintToString(log_->Messages());
  auto received = inbox.Messages();
  ASSERT_GE(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "after");
  EXPECT_EQ(received[0].parts, (std::vector<std::string>{"again", "p1/t1"}));
  close();
}

TEST_F(MqttTest, ConnectionErrorsAndCleanUp) {
  config::MqttConfig unreachable = Settings(*broker_);
  unreachable.Port = testing::FreePort();
  auto refused = NewMQTTClient(unreachable);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Text().starts_with("mqtt connect tcp://127.0.0.1:" + std::to_string(unreachable.Port)))
      << refused.error().Text();

  std::function<void()> close;
  auto mq = Connect(Settings(*broker_), &close);
  ASSERT_TRUE(mq);
  ASSERT_TRUE(mq->Publish(ctx_, {"x"}, "before").ok());
  close();
  EXPECT_FALSE(mq->Publish(ctx_, {"x"}, "after").ok());
  EXPECT_FALSE(mq->Consume(ctx_, {"x"}, 1, [](auto&, auto&, auto&) {}).ok());
  close();  // a second call does nothing
}

// A handler that cannot keep up: the delivery pool fills to its bound and
// the network thread stops reading, so the broker keeps the rest; nothing is
// lost once the handler goes on.
TEST_F(MqttTest, SlowHandlerHoldsTheBrokerBackWithinTheBound) {
  Inbox inbox;
  // Declared before the receiver, like the gate: calls held at the gate may
  // still run while the receiver closes.
  auto handler = inbox.Handler();
  testing::Gate gate;
  config::MqttConfig config = Settings(*broker_);
  config.Order = true;
  auto made = MqttTransport::Connect(ResolveOptions(config));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<MqttTransport> receiver = *made;
  testing::OpenAtExit open_at_exit(gate);
  auto sender = Connect(Settings(*broker_));
  ASSERT_TRUE(sender);

  constexpr size_t kMessages = 3 * MqttTransport::kDeliveryCapacity;
  ASSERT_TRUE(receiver
                  ->Consume(ctx_, {"flood"}, -1,
                            [&](const std::string& topic, const std::vector<std::string>& parts,
                                const std::string& payload) {
                              gate.Wait();
                              handler(topic, parts, payload);
                            })
                  .ok());
  const std::string padding(200, 'x');
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(sender->Publish(ctx_, {"flood"}, std::to_string(i) + padding).ok());
  }
  // Watched until the pool is full: it never holds more than its bound.
  size_t most = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (most < MqttTransport::kDeliveryCapacity && std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, receiver->QueuedDeliveries());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(most, MqttTransport::kDeliveryCapacity);
  for (int i = 0; i < 100; ++i) {
    EXPECT_LE(receiver->QueuedDeliveries(), MqttTransport::kDeliveryCapacity);
    std::this_thread::sleep_for(1ms);
  }
  gate.Open();
  ASSERT_TRUE(inbox.WaitCount(kMessages, 60s)) << inbox.Messages().size();
  auto messages = inbox.Messages();
  for (size_t i = 0; i < kMessages; ++i) ASSERT_EQ(messages[i].payload, std::to_string(i) + padding);
}

// A broker that comes back with another password refuses the reconnection:
// that is logged (never the password), and the transport keeps trying until
// the password is accepted again, then raises Connect.
TEST_F(MqttTest, RefusedReconnectionIsLoggedAndRetriedUntilAccepted) {
  const std::string kPassword = "first-secret";
  broker_->RequirePassword("svc", kPassword);
  broker_->Stop();
  broker_->Start();
  config::MqttConfig config = Settings(*broker_);
  config.Username = "svc";
  config.Password = kPassword;
  MqttOptions options = ResolveOptions(config);
  options.reconnect_delay = 100ms;
  options.reconnect_delay_max = 500ms;
  auto made = MqttTransport::Connect(options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<MqttTransport> mq = *made;
  Inbox inbox;
  auto callback = std::make_shared<Resubscriber>(inbox);
  mq->Callback(callback);
  ASSERT_TRUE(mq->Consume(ctx_, {"again", "#"}, 2, inbox.Handler()).ok());

  broker_->RequirePassword("svc", "rotated-secret");
  broker_->Stop();
  ASSERT_TRUE(callback->WaitCounts(0, 1));
  broker_->Start();
  auto refused = log_->WaitFor("MQTT 重连错误: Connection Refused");
  ASSERT_TRUE(refused.has_value()) << ::testing::PrintToString(log_->Messages());

  broker_->RequirePassword("svc", kPassword);
  broker_->Stop();
  broker_->Start();
  ASSERT_TRUE(callback->WaitCounts(1, 1)) << ::testing::PrintToString(log_->Messages());
  bool arrived = false;
  for (int attempt = 0; attempt < 50 && !arrived; ++attempt) {
    (void)mq->Publish(ctx_, {"again", "p1"}, "after");
    arrived = inbox.WaitCount(1, 400ms);
  }
  EXPECT_TRUE(arrived);
  for (const auto& message : log_->Messages()) EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  mq->Close();
}

// A callback that fails: on connect, on lost, or on connect for want of a
// connection (which is not fatal: the next Connect does the work again).
class Failing : public Callback {
 public:
  enum class When { kConnect, kLost, kConnectNotConnected };
  explicit Failing(When when) : when_(when) {}
  util::Status Connect(MQ&) override {
    if (when_ == When::kConnect) return util::Errorf("boom");
    if (when_ == When::kConnectNotConnected) return util::Errorf("gone").WithDetail(NotConnected{});
    return util::Ok();
  }
  util::Status Lost(MQ&) override { return when_ == When::kLost ? util::Status(util::Errorf("boom")) : util::Ok(); }

 private:
  When when_;
};

TEST_F(MqttTest, FailingCallbackEndsTheProcess) {
  // Forked where it stands, so that the child uses the broker of this test.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    Failing::When when;
    int exit_code;  // 1: the fatal line ended it; 4: it lived on
    const char* line;
  };
  const Case cases[] = {
      {Failing::When::kConnect, 1, "connect callback err, boom"},
      {Failing::When::kLost, 1, "lost callback err, boom"},
      {Failing::When::kConnectNotConnected, 4, "connect callback err, gone"},
  };
  for (const Case& c : cases) {
    const int port = broker_->port();
    EXPECT_EXIT(
        {
          auto capture = std::make_shared<CapturedLog>();
          log::Default().SetOutput(std::make_shared<spdlog::sinks::dist_sink_mt>(
              std::vector<spdlog::sink_ptr>{log::StderrSink(), capture}));
          config::MqttConfig config;
          config.Host = "127.0.0.1";
          config.Port = port;
          MqttOptions options = ResolveOptions(config);
          options.client_id = "fatal-" + std::to_string(static_cast<int>(c.when));
          auto mq = MqttTransport::Connect(options);
          if (!mq.ok()) std::_Exit(3);
          (*mq)->Callback(std::make_shared<Failing>(c.when));
          // A second client with the same identifier takes the session over:
          // the first loses its connection, then reconnects.
          auto thief = MqttTransport::Connect(options);
          // A fatal line ends the process by itself; the other case lives
          // on once its line is written.
          if (c.exit_code == 4) {
            (void)capture->WaitFor(c.line, 30s);
          } else {
            std::this_thread::sleep_for(30s);
          }
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(c.exit_code), c.line);
  }
}

}  // namespace
}  // namespace computed::mq::mqtt
