// The RabbitMQ transport against a real broker on a free loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "log/logger.h"
#include "mq/rabbitmq/delivery_queue.h"
#include "mq/rabbitmq/rabbitmq_client.h"
#include "support/gate.h"
#include "support/servers.h"
#include "util/context.h"

namespace computed::mq::rabbitmq {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Row = std::vector<std::string>;

// The broker takes about 20 seconds to start: one for the whole binary.
testing::RabbitMqServer& Server() {
  static testing::RabbitMqServer server;
  return server;
}

config::RabbitMQConfig Config(std::string exchange = "", std::string queue = "") {
  config::RabbitMQConfig config;
  config.Host = "127.0.0.1";
  config.Port = Server().port();
  config.Username = "guest";
  config.Password = "guest";
  config.Exchange = std::move(exchange);
  config.Queue = std::move(queue);
  return config;
}

util::Context Ctx(const std::string& exchange, const std::string& queue = "") {
  util::Context ctx = util::Context::Background();
  if (!exchange.empty()) ctx = ctx.WithValue(util::ContextKey::kExchange, exchange);
  if (!queue.empty()) ctx = ctx.WithValue(util::ContextKey::kQueue, queue);
  return ctx;
}

// The rows of a rabbitmqctl listing, columns split at tabs.
std::vector<Row> List(const std::vector<std::string>& args) { return Server().List(args); }

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
  bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* os) {
  *os << m.topic << " [";
  for (const auto& part : m.parts) *os << part << ";";
  *os << "] " << m.payload;
}

// Collects what a subscription receives.
class Inbox {
 public:
  MessageHandler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lock(mu_);
      messages_.push_back({topic, parts, payload});
      arrived_.notify_all();
    };
  }
  // The messages once there are at least `count`, or what came within `timeout`.
  std::vector<Message> WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<Message> Now() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
};

// Keeps the records of the process-wide logger while a test runs.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Sends the process-wide logger's records to a LogCapture until destroyed.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : previous_(log::Default().Output()) { log::Default().SetOutput(capture_); }
  ~ScopedLogCapture() { log::Default().SetOutput(previous_); }
  std::string Text() { return capture_->Text(); }
  // Waits until `text` was logged.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

struct Client {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
  ~Client() {
    if (cleanup) cleanup();
  }
};

std::unique_ptr<Client> Connect(const config::RabbitMQConfig& config) {
  auto made = NewRabbitMQClient(config);
  if (!made.ok()) {
    ADD_FAILURE() << made.error().Text();
    return nullptr;
  }
  auto client = std::make_unique<Client>();
  client->mq = made->first;
  client->cleanup = made->second;
  return client;
}

class RabbitMqClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HasProgram("rabbitmq-server")) GTEST_SKIP() << "rabbitmq-server is not installed";
    Server();
  }
};

TEST_F(RabbitMqClientTest, ConsumeDeclaresBindsAndDeliversSplitRoutingKeys) {
  auto client = Connect(Config());
  ASSERT_NE(client, nullptr);
  Inbox inbox;
  ASSERT_TRUE(client->mq->Consume(Ctx("x1", "q1"), {"data", "#"}, 4, inbox.Handler()).ok());

  EXPECT_THAT(List({"list_queues", "name", "durable", "auto_delete", "exclusive"}),
              Contains(Row{"q1", "true", "true", "false"}));
  EXPECT_THAT(List({"list_exchanges", "name", "type", "durable", "auto_delete", "internal"}),
              Contains(Row{"x1", "topic", "true", "false", "false"}));
  EXPECT_THAT(List({"list_bindings", "source_name", "destination_name", "routing_key"}),
              Contains(Row{"x1", "q1", "data.#"}));
  EXPECT_THAT(List({"list_consumers", "queue_name", "consumer_tag", "ack_required", "prefetch_count"}),
              ElementsAre(Row{"q1", "data.#", "false", "1"}));

  struct Case {
    std::vector<std::string> topic;
    std::string payload;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {{"data", "p1", "t1", "d1"}, "{\"v\":1}", {"data", "p1", "t1", "d1"}},
      {{"data", "p1", "t1", "d1", "x"}, std::string("bin\0ary", 7), {"data", "p1", "t1", "d1.x"}},
      {{"data", "p2"}, "", {"data", "p2"}},
      {{"data", "p3", "t3", "d3"}, std::string(300000, 'z'), {"data", "p3", "t3", "d3"}},  // several frames
      {{"other", "p1"}, "not bound", {}},
  };
  std::vector<Message> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(client->mq->Publish(Ctx("x1"), c.topic, c.payload).ok());
    if (c.topic[0] == "data") {
      std::string key;
      for (const auto& part : c.topic) key += (key.empty() ? "" : ".") + part;
      expected.push_back({key, c.parts, c.payload});
    }
  }
  // A sentinel published last: everything before it has arrived too.
  ASSERT_TRUE(client->mq->Publish(Ctx("x1"), {"data", "end"}, "end").ok());
  expected.push_back({"data.end", {"data", "end"}, "end"});
  EXPECT_THAT(inbox.WaitFor(expected.size()), ElementsAreArray(expected));
}

TEST_F(RabbitMqClientTest, ConfiguredExchangeAndQueueServeWhenTheContextHasNone) {
  struct Case {
    std::string name;
    std::string config_exchange, config_queue;
    std::string ctx_exchange, ctx_queue;
    std::string error;                     // of Consume, when it must fail
    std::string bound_exchange, bound_queue;  // otherwise
  };
  const Case cases[] = {
      {"configured", "cx1", "cq1", "", "", "", "cx1", "cq1"},
      {"context wins", "cx2", "cq2", "kx2", "kq2", "", "kx2", "kq2"},
      {"mixed", "cx3", "cq3", "", "kq3", "", "cx3", "kq3"},
      {"nothing", "", "", "", "", "context queue not found", "", ""},
      {"no exchange", "", "cq4", "", "", "context exchange not found", "", ""},
      {"only a queue in context", "", "", "", "kq5", "context exchange not found", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(Config(c.config_exchange, c.config_queue));
    ASSERT_NE(client, nullptr);
    Inbox inbox;
    auto consumed = client->mq->Consume(Ctx(c.ctx_exchange, c.ctx_queue), {"cfg", "*"}, -1, inbox.Handler());
    if (!c.error.empty()) {
      ASSERT_FALSE(consumed.ok());
      EXPECT_EQ(consumed.error().Text(), c.error);
      auto published = client->mq->Publish(Ctx(c.ctx_exchange), {"cfg", "x"}, "p");
      if (c.config_exchange.empty() && c.ctx_exchange.empty()) {
        ASSERT_FALSE(published.ok());
        EXPECT_EQ(published.error().Text(), "context exchange not found");
      }
      continue;
    }
    ASSERT_TRUE(consumed.ok()) << consumed.error().Text();
    EXPECT_THAT(List({"list_bindings", "source_name", "destination_name", "routing_key"}),
                Contains(Row{c.bound_exchange, c.bound_queue, "cfg.*"}));
    ASSERT_TRUE(client->mq->Publish(Ctx(c.ctx_exchange), {"cfg", c.name}, "hello").ok());
    EXPECT_THAT(inbox.WaitFor(1), ElementsAre(Message{"cfg." + c.name, {"cfg", c.name}, "hello"}));
  }
}

TEST_F(RabbitMqClientTest, UnSubscriptionCancelsTheConsumerOnItsChannel) {
  auto client = Connect(Config("ux"));
  ASSERT_NE(client, nullptr);
  Inbox kept, ended;
  ASSERT_TRUE(client->mq->Consume(Ctx("", "u-kept"), {"u", "*"}, 2, kept.Handler()).ok());
  ASSERT_TRUE(client->mq->Consume(Ctx("", "u-ended"), {"u", "*"}, 2, ended.Handler()).ok());
  ASSERT_TRUE(client->mq->Publish(Ctx(""), {"u", "1"}, "one").ok());
  ASSERT_EQ(kept.WaitFor(1).size(), 1u);
  ASSERT_EQ(ended.WaitFor(1).size(), 1u);

  ASSERT_TRUE(client->mq->UnSubscription(Ctx("", "u-ended"), {"u", "*"}).ok());
  auto consumers = List({"list_consumers", "queue_name", "consumer_tag"});
  EXPECT_THAT(consumers, Contains(Row{"u-kept", "u.*"}));
  EXPECT_THAT(consumers, Not(Contains(Row{"u-ended", "u.*"})));
  // Its last consumer gone, the auto-delete queue went with it.
  EXPECT_THAT(List({"list_queues", "name"}), Not(Contains(Row{"u-ended"})));

  ASSERT_TRUE(client->mq->Publish(Ctx(""), {"u", "2"}, "two").ok());
  EXPECT_EQ(kept.WaitFor(2).size(), 2u);
  EXPECT_EQ(ended.Now().size(), 1u);
}

// Records the connection events in order; Connect subscribes again the way
// the intake does.
class Events : public mq::Callback {
 public:
  explicit Events(std::function<util::Status(MQ&)> on_connect) : on_connect_(std::move(on_connect)) {}
  util::Status Connect(MQ& mq) override {
    Add("connect");
    return on_connect_(mq);
  }
  util::Status Lost(MQ&) override {
    Add("lost");
    return util::Ok();
  }
  // The events once there are at least `count`, or what came within `timeout`.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::function<util::Status(MQ&)> on_connect_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST_F(RabbitMqClientTest, ConnectionClosedByTheBrokerIsRecovered) {
  ScopedLogCapture capture;

  auto client = Connect(Config("rx", "rq"));
  ASSERT_NE(client, nullptr);
  Inbox inbox;
  std::atomic<bool> resubscribe = false;
  auto events = std::make_shared<Events>([&](MQ& mq) {
    return resubscribe ? mq.Consume(Ctx(""), {"r", "#"}, 2, inbox.Handler()) : util::Ok();
  });
  client->mq->Callback(events);
  ASSERT_TRUE(client->mq->Consume(Ctx(""), {"r", "#"}, 2, inbox.Handler()).ok());
  ASSERT_TRUE(client->mq->Publish(Ctx(""), {"r", "1"}, "before").ok());
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "Connect subscribes again" : "redeclared by the transport");
    resubscribe = again;
    size_t events_before = events->WaitFor(0, 0ms).size();
    ASSERT_EQ(Server().Ctl({"close_all_connections", "test"}), 0);
    auto seen = events->WaitFor(events_before + 2, 30s);
    ASSERT_EQ(seen.size(), events_before + 2);
    EXPECT_EQ(seen[events_before], "lost");
    EXPECT_EQ(seen[events_before + 1], "connect");

    EXPECT_THAT(List({"list_bindings", "source_name", "destination_name", "routing_key"}),
                Contains(Row{"rx", "rq", "r.#"}));
    EXPECT_THAT(List({"list_consumers", "queue_name", "consumer_tag"}), ElementsAre(Row{"rq", "r.#"}));
    size_t received = inbox.Now().size();
    std::string payload = again ? "after second" : "after first";
    ASSERT_TRUE(client->mq->Publish(Ctx(""), {"r", "2"}, payload).ok());
    auto messages = inbox.WaitFor(received + 1);
    ASSERT_EQ(messages.size(), received + 1);
    EXPECT_EQ(messages.back(), (Message{"r.2", {"r", "2"}, payload}));
  }

  std::string logged = capture.Text();
  // Text records quote the message, so only its unquoted stretches are looked for.
  auto lost_at = logged.find("level=error msg=\"RabbitMQ Lost错误: Exception (320) Reason: ");
  ASSERT_NE(lost_at, std::string::npos) << logged;
  EXPECT_NE(logged.find("CONNECTION_FORCED - test", lost_at), std::string::npos) << logged;
  EXPECT_NE(logged.find("level=info msg=\"RabbitMQ 已经连接\"", lost_at), std::string::npos) << logged;
}

// A broker that drops the connection again while the Connect callback
// subscribes: the callback's failure is logged, not fatal, and the next
// reconnection's Connect subscribes.
TEST_F(RabbitMqClientTest, ConnectionLostWhileTheConnectCallbackSubscribesIsNotFatal) {
  ScopedLogCapture capture;
  auto client = Connect(Config("fx", "fq"));
  ASSERT_NE(client, nullptr);
  Inbox inbox;
  std::atomic<int> connects = 0;
  auto events = std::make_shared<Events>([&](MQ& mq) {
    if (++connects == 1) {
      EXPECT_EQ(Server().Ctl({"close_all_connections", "flap"}), 0);
    }
    return mq.Consume(Ctx(""), {"f", "#"}, 2, inbox.Handler());
  });
  client->mq->Callback(events);
  ASSERT_TRUE(client->mq->Consume(Ctx(""), {"f", "#"}, 2, inbox.Handler()).ok());

  ASSERT_EQ(Server().Ctl({"close_all_connections", "test"}), 0);
  EXPECT_THAT(events->WaitFor(4, 60s), ElementsAre("lost", "connect", "lost", "connect"));
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"connect callback err, "));
  // Published until it arrives: the last Connect may still be replacing
  // the consumer.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (inbox.Now().empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(client->mq->Publish(Ctx(""), {"f", "1"}, "after").ok());
    inbox.WaitFor(1, 200ms);
  }
  ASSERT_FALSE(inbox.Now().empty());
  EXPECT_EQ(inbox.Now().front(), (Message{"f.1", {"f", "1"}, "after"}));
}

// Declares `exchange` anew with `type` over a connection of its own,
// deleting the one there was.
void RedeclareExchange(const std::string& exchange, const std::string& type) {
  amqp_connection_state_t state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  ASSERT_EQ(amqp_socket_open(socket, "127.0.0.1", Server().port()), AMQP_STATUS_OK);
  ASSERT_EQ(amqp_login(state, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
            AMQP_RESPONSE_NORMAL);
  amqp_channel_open(state, 1);
  ASSERT_EQ(amqp_get_rpc_reply(state).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_exchange_delete(state, 1, amqp_cstring_bytes(exchange.c_str()), 0);
  ASSERT_EQ(amqp_get_rpc_reply(state).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_exchange_declare(state, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(type.c_str()), 0, 1, 0, 0,
                        amqp_empty_table);
  ASSERT_EQ(amqp_get_rpc_reply(state).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_connection_close(state, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state);
}

// The broker refuses a subscription's re-declaration after a reconnection
// (its exchange changed type meanwhile): the transport tries again until it
// is accepted instead of leaving the subscription dead.
TEST_F(RabbitMqClientTest, RefusedRedeclarationIsTriedAgain) {
  ScopedLogCapture capture;
  auto client = Connect(Config("dx", "dq"));
  ASSERT_NE(client, nullptr);
  Inbox inbox;
  ASSERT_TRUE(client->mq->Consume(Ctx(""), {"d", "#"}, 2, inbox.Handler()).ok());

  RedeclareExchange("dx", "direct");
  ASSERT_EQ(Server().Ctl({"close_all_connections", "test"}), 0);
  ASSERT_TRUE(capture.WaitFor("RabbitMQ 重新订阅错误: Exception (406)")) << capture.Text();
  ASSERT_TRUE(capture.WaitFor("RabbitMQ 已经连接")) << capture.Text();

  RedeclareExchange("dx", "topic");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (inbox.Now().empty() && std::chrono::steady_clock::now() < deadline) {
    (void)client->mq->Publish(Ctx(""), {"d", "1"}, "again");
    inbox.WaitFor(1, 200ms);
  }
  ASSERT_FALSE(inbox.Now().empty()) << capture.Text();
  EXPECT_EQ(inbox.Now().front(), (Message{"d.1", {"d", "1"}, "again"}));
}

// A handler slower than the broker: the full queue holds the reader back,
// and the heartbeats go on meanwhile, so the broker keeps the connection
// although it hears nothing else for several heartbeat intervals.
TEST_F(RabbitMqClientTest, FullDeliveryQueueKeepsTheHeartbeatsGoing) {
  Inbox inbox;
  auto handler = inbox.Handler();
  testing::Gate gate;
  // New connections of the broker negotiate one second.
  ASSERT_EQ(Server().Ctl({"eval", "application:set_env(rabbit, heartbeat, 1)."}), 0);
  auto client = Connect(Config("hx", "hq"));
  testing::OpenAtExit open_at_exit(gate);
  ASSERT_EQ(Server().Ctl({"eval", "application:set_env(rabbit, heartbeat, 60)."}), 0);  // the default
  ASSERT_NE(client, nullptr);
  auto sender = Connect(Config("hx"));
  ASSERT_NE(sender, nullptr);
  EXPECT_THAT(List({"list_connections", "timeout"}), Contains(Row{"1"}));

  auto events = std::make_shared<Events>([](MQ&) { return util::Ok(); });
  client->mq->Callback(events);
  ASSERT_TRUE(client->mq
                  ->Consume(Ctx(""), {"h"}, 1,
                            [&](const std::string& topic, const std::vector<std::string>& parts,
                                const std::string& payload) {
                              gate.Wait();
                              handler(topic, parts, payload);
                            })
                  .ok());
  constexpr int kMessages = 3 * DeliveryQueue::kCapacity;
  std::vector<Message> expected;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(sender->mq->Publish(Ctx(""), {"h"}, std::to_string(i)).ok());
    expected.push_back({"h", {"h"}, std::to_string(i)});
  }
  // Held back for several heartbeat intervals: the broker gives up on a
  // connection after missing two.
  std::this_thread::sleep_for(5s);
  gate.Open();
  // One more after the flood: a lost connection would have been noticed
  // before it arrives.
  ASSERT_TRUE(sender->mq->Publish(Ctx(""), {"h"}, "last").ok());
  expected.push_back({"h", {"h"}, "last"});
  EXPECT_THAT(inbox.WaitFor(expected.size(), 60s), ElementsAreArray(expected));
  EXPECT_THAT(events->WaitFor(0, 0ms), ElementsAre());
}

// Subscribing again on the same queue and key (as the intake does after
// every reconnection) replaces the earlier subscription. Deliveries still
// waiting for the earlier handler were acknowledged on arrival: they go to
// the new handler instead of being dropped.
TEST_F(RabbitMqClientTest, ResubscriptionKeepsTheDeliveriesStillQueued) {
  Inbox inbox;
  auto handler = inbox.Handler();
  testing::Gate gate;
  auto client = Connect(Config("kx", "kq"));
  ASSERT_NE(client, nullptr);
  testing::OpenAtExit open_at_exit(gate);
  ASSERT_TRUE(client->mq
                  ->Consume(Ctx(""), {"k"}, 1,
                            [&](const std::string& topic, const std::vector<std::string>& parts,
                                const std::string& payload) {
                              gate.Wait();
                              handler(topic, parts, payload);
                            })
                  .ok());
  constexpr int kMessages = 20;
  std::vector<Message> expected;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(client->mq->Publish(Ctx(""), {"k"}, std::to_string(i)).ok());
    expected.push_back({"k", {"k"}, std::to_string(i)});
  }
  // All sent to the client: one at the gate, the others queued behind it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (List({"list_queues", "name", "messages"}) != std::vector<Row>{Row{"kq", "0"}}) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(100ms);
  }
  // The replaced handler's running call holds the new Consume until the gate opens.
  auto again = std::async(std::launch::async, [&] { return client->mq->Consume(Ctx(""), {"k"}, 1, handler); });
  EXPECT_EQ(inbox.WaitFor(kMessages - 1).size(), kMessages - 1u) << "the queued deliveries reach the new handler";
  gate.Open();
  ASSERT_TRUE(again.get().ok());
  EXPECT_THAT(inbox.WaitFor(kMessages), ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(RabbitMqClientTest, RefusedPublicationDoesNotSpoilLaterOnes) {
  auto client = Connect(Config("px", "pq"));
  ASSERT_NE(client, nullptr);
  Inbox inbox;
  ASSERT_TRUE(client->mq->Consume(Ctx(""), {"p"}, 1, inbox.Handler()).ok());
  // The broker closes the channel for an exchange that does not exist.
  ASSERT_TRUE(client->mq->Publish(Ctx("no-such-exchange"), {"p"}, "lost").ok());
  // Messages sent before the closing is seen are lost with the channel; a
  // fresh channel carries the later ones.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (inbox.Now().empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(client->mq->Publish(Ctx(""), {"p"}, "kept").ok());
    inbox.WaitFor(1, 50ms);
  }
  ASSERT_FALSE(inbox.Now().empty());
  EXPECT_EQ(inbox.Now().front(), (Message{"p", {"p"}, "kept"}));
}

TEST_F(RabbitMqClientTest, FailedConnectionIsReported) {
  struct Case {
    std::string name;
    config::RabbitMQConfig config;
  };
  config::RabbitMQConfig closed_port = Config();
  closed_port.Port = testing::FreePort();
  config::RabbitMQConfig bad_password = Config();
  bad_password.Password = "wrong-secret";
  config::RabbitMQConfig missing_vhost = Config();
  missing_vhost.VHost = "no-such-vhost";
  const Case cases[] = {{"closed port", closed_port}, {"bad password", bad_password}, {"no vhost", missing_vhost}};
  for (const auto& c : cases) {
    auto made = NewRabbitMQClient(c.config);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_THAT(made.error().Text(), StartsWith("创建AMQP客户端错误: ")) << c.name;
    EXPECT_GT(made.error().Text().size(), std::string("创建AMQP客户端错误: ").size()) << c.name;
    EXPECT_THAT(made.error().Text(), Not(HasSubstr(c.config.Password))) << c.name;
  }
}

}  // namespace
}  // namespace computed::mq::rabbitmq
