// The RabbitMQ transport's partition queues against a real broker on a free
// loopback port: several clients sharing the messages of one exchange.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mq/rabbitmq/rabbitmq_client.h"
#include "support/servers.h"
#include "util/context.h"

namespace computed::mq::rabbitmq {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Row = std::vector<std::string>;

testing::RabbitMqServer& Server() {
  static testing::RabbitMqServer server;
  return server;
}

config::RabbitMQConfig Config(std::string exchange, std::string queue) {
  config::RabbitMQConfig config;
  config.Host = "127.0.0.1";
  config.Port = Server().port();
  config.Username = "guest";
  config.Password = "guest";
  config.Exchange = std::move(exchange);
  config.Queue = std::move(queue);
  return config;
}

const util::Context kCtx = util::Context::Background();

// The rows of a rabbitmqctl listing, columns split at tabs.
std::vector<Row> List(const std::vector<std::string>& args) { return Server().List(args); }

// How many buckets the hash ring of `exchange` has: the sum of its queues'
// weights, which a binding made twice must not raise.
int RingBuckets(const std::string& exchange) {
  std::string output;
  EXPECT_EQ(Server().Ctl({"eval",
                          "[R] = mnesia:dirty_read(rabbit_exchange_type_consistent_hash_ring_state, "
                          "rabbit_misc:r(<<\"/\">>, exchange, <<\"" +
                              exchange + "\">>)), element(4, R)."},
                         &output),
            0)
      << output;
  return std::stoi(output);
}

// Waits until `condition` holds, or fails after a generous deadline.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The ready and unacknowledged messages of `queue`.
Row QueueCounts(const std::string& queue) {
  for (auto& row : List({"list_queues", "name", "messages_ready", "messages_unacknowledged"})) {
    if (row.size() == 3 && row[0] == queue) return {row[1], row[2]};
  }
  return {};
}

// True when every queue whose name starts with `prefix` is empty, nothing
// waiting for an acknowledgement either.
bool AllSettled(const std::string& prefix) {
  for (auto& row : List({"list_queues", "name", "messages_ready", "messages_unacknowledged"})) {
    if (row.size() == 3 && row[0].starts_with(prefix) && (row[1] != "0" || row[2] != "0")) return false;
  }
  return true;
}

// The unacknowledged messages of the queues whose name starts with `prefix`.
int Unacknowledged(const std::string& prefix) {
  int unacknowledged = 0;
  for (auto& row : List({"list_queues", "name", "messages_unacknowledged"})) {
    if (row.size() == 2 && row[0].starts_with(prefix)) unacknowledged += std::stoi(row[1]);
  }
  return unacknowledged;
}

struct Client {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
  void Close() {
    if (cleanup) std::exchange(cleanup, nullptr)();
  }
  ~Client() { Close(); }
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

struct Delivery {
  std::string who;  // the client and partition that received it
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
  Ack ack;
};

// Collects what partition consumers receive; acknowledges on arrival
// unless told to keep the acknowledgements.
class Inbox {
 public:
  AckedMessageHandler Handler(std::string who, bool ack_now = true) {
    return [this, who, ack_now](const std::string& topic, const std::vector<std::string>& parts,
                                const std::string& payload, Ack ack) {
      if (ack_now) ack();
      std::lock_guard lock(mu_);
      deliveries_.push_back({who, topic, parts, payload, ack_now ? nullptr : std::move(ack)});
      arrived_.notify_all();
    };
  }
  std::vector<Delivery> WaitFor(size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
    return deliveries_;
  }
  std::vector<Delivery> Now() { return WaitFor(0, 0ms); }
  std::vector<std::string> Payloads() {
    std::vector<std::string> payloads;
    for (auto& delivery : Now()) payloads.push_back(delivery.payload);
    return payloads;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Delivery> deliveries_;
};

class Events : public mq::Callback {
 public:
  util::Status Connect(MQ&) override { return Add("connect"); }
  util::Status Lost(MQ&) override { return Add("lost"); }
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  util::Status Add(std::string event) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(event));
    changed_.notify_all();
    return util::Ok();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class RabbitMqPartitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HasProgram("rabbitmq-server")) GTEST_SKIP() << "rabbitmq-server is not installed";
    Server();
  }
};

TEST_F(RabbitMqPartitionTest, TwoClientsShareEightPartitionsByRoutingKey) {
  constexpr uint32_t kPartitions = 8;
  constexpr int kKeys = 100, kPerKey = 10;
  auto first = Connect(Config("sx", "sq"));
  auto second = Connect(Config("sx", "sq"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Inbox inbox;
  for (uint32_t p = 0; p < kPartitions; ++p) {
    auto& client = p < kPartitions / 2 ? first : second;
    std::string who = (p < kPartitions / 2 ? "first/" : "second/") + std::to_string(p);
    ASSERT_TRUE(client->mq->ConsumePartition(kCtx, {"data", "#"}, 4, p, kPartitions, inbox.Handler(who)).ok());
  }

  EXPECT_THAT(List({"list_exchanges", "name", "type", "durable", "auto_delete"}),
              Contains(Row{"sx.partitions", "x-consistent-hash", "true", "false"}));
  auto bindings = List({"list_bindings", "source_name", "destination_name", "destination_kind", "routing_key"});
  EXPECT_THAT(bindings, Contains(Row{"sx", "sx.partitions", "exchange", "data.#"}));
  auto queues = List({"list_queues", "name", "durable", "auto_delete", "arguments"});
  for (uint32_t p = 0; p < kPartitions; ++p) {
    std::string queue = "sq.partition." + std::to_string(p);
    EXPECT_THAT(queues, Contains(Row{queue, "true", "false", "[{\"x-single-active-consumer\",true}]"}));
    EXPECT_THAT(bindings, Contains(Row{"sx.partitions", queue, "queue", "1"}));
  }
  EXPECT_THAT(List({"list_consumers", "queue_name", "ack_required", "prefetch_count"}),
              Contains(Row{"sq.partition.0", "true", "256"}));
  // Both clients declared every binding: each queue still weighs one.
  EXPECT_EQ(RingBuckets("sx.partitions"), static_cast<int>(kPartitions));

  // Published by a third client, round-robin over the keys.
  auto sender = Connect(Config("sx", ""));
  ASSERT_NE(sender, nullptr);
  for (int i = 0; i < kPerKey; ++i) {
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_TRUE(sender->mq->Publish(kCtx, {"data", "k" + std::to_string(k), "m", "d"}, std::to_string(i)).ok());
    }
  }
  auto got = inbox.WaitFor(kKeys * kPerKey);
  std::this_thread::sleep_for(200ms);  // a duplicate would show up meanwhile
  got = inbox.Now();
  ASSERT_THAT(got, SizeIs(kKeys * kPerKey));

  std::map<std::string, std::vector<std::string>> payloads_by_key;
  std::map<std::string, std::set<std::string>> receivers_by_key;
  std::set<std::string> clients;
  for (const auto& delivery : got) {
    ASSERT_EQ(delivery.parts.size(), 4u) << delivery.topic;
    EXPECT_EQ(delivery.parts[0], "data");
    payloads_by_key[delivery.topic].push_back(delivery.payload);
    receivers_by_key[delivery.topic].insert(delivery.who);
    clients.insert(delivery.who.substr(0, delivery.who.find('/')));
  }
  ASSERT_EQ(payloads_by_key.size(), static_cast<size_t>(kKeys));
  std::vector<std::string> in_order;
  for (int i = 0; i < kPerKey; ++i) in_order.push_back(std::to_string(i));
  for (const auto& [key, payloads] : payloads_by_key) {
    EXPECT_EQ(payloads, in_order) << key;  // each once, in order
    EXPECT_THAT(receivers_by_key[key], SizeIs(1)) << key;
  }
  EXPECT_THAT(clients, UnorderedElementsAre("first", "second"));
  // Every delivery acknowledged.
  EXPECT_TRUE(Eventually([] { return AllSettled("sq.partition."); }));
}

// Two clients on the same partition: only one receives; when it goes, by
// cancelling or with its connection, the other gets what it had not
// acknowledged and then the rest.
TEST_F(RabbitMqPartitionTest, SingleActiveConsumerHandsOverWhatWasNotAcknowledged) {
  struct Case {
    std::string name;
    bool close_connection;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"connection closed", true}}) {
    SCOPED_TRACE(c.name);
    const std::string exchange = c.close_connection ? "ax2" : "ax1";
    const std::string queue = c.close_connection ? "aq2" : "aq1";
    auto active = Connect(Config(exchange, queue));
    auto waiting = Connect(Config(exchange, queue));
    ASSERT_NE(active, nullptr);
    ASSERT_NE(waiting, nullptr);
    auto events = std::make_shared<Events>();
    active->mq->Callback(events);
    Inbox held, taken_over;
    // One partition: every key lands in it.
    ASSERT_TRUE(active->mq->ConsumePartition(kCtx, {"a", "*"}, 2, 0, 1, held.Handler("active", false)).ok());
    ASSERT_TRUE(waiting->mq->ConsumePartition(kCtx, {"a", "*"}, 2, 0, 1, taken_over.Handler("waiting")).ok());

    constexpr int kFirst = 20, kAcked = 5, kRest = 10;
    for (int i = 0; i < kFirst; ++i) {
      ASSERT_TRUE(active->mq->Publish(kCtx, {"a", std::to_string(i % 3)}, std::to_string(i)).ok());
    }
    auto got = held.WaitFor(kFirst);
    ASSERT_THAT(got, SizeIs(kFirst));
    for (int i = 0; i < kAcked; ++i) got[i].ack();
    ASSERT_TRUE(Eventually([&] {
      return QueueCounts(queue + ".partition.0") == Row{"0", std::to_string(kFirst - kAcked)};
    }));
    EXPECT_THAT(taken_over.Now(), IsEmpty());

    if (c.close_connection) {
      active->Close();
    } else {
      ASSERT_TRUE(active->mq->CancelPartition(kCtx, 0).ok());
      // Late acknowledgements of a cancelled consumer change nothing.
      for (int i = kAcked; i < kFirst; ++i) got[i].ack();
    }
    for (int i = 0; i < kRest; ++i) {
      ASSERT_TRUE(waiting->mq->Publish(kCtx, {"a", "x"}, "rest" + std::to_string(i)).ok());
    }
    std::vector<std::string> expected;
    for (int i = kAcked; i < kFirst; ++i) expected.push_back(std::to_string(i));
    for (int i = 0; i < kRest; ++i) expected.push_back("rest" + std::to_string(i));
    ASSERT_THAT(taken_over.WaitFor(expected.size()), SizeIs(expected.size()));
    // The redelivered ones come first, in their order.
    EXPECT_EQ(taken_over.Payloads(), expected);
    EXPECT_EQ(held.Now().size(), static_cast<size_t>(kFirst));
    EXPECT_TRUE(Eventually([&] { return QueueCounts(queue + ".partition.0") == Row{"0", "0"}; }));
    // Nothing the active client sent made the broker drop its connection.
    EXPECT_THAT(events->WaitFor(0, 0ms), IsEmpty());
  }
}

// An acknowledgement made on another thread after the handler returned
// counts; a delivery left unacknowledged when its partition is cancelled
// goes to the next consumer, and only it.
TEST_F(RabbitMqPartitionTest, AckFromAnotherThreadCountsAndUnacknowledgedComeAgain) {
  auto client = Connect(Config("tx", "tq"));
  ASSERT_NE(client, nullptr);
  Inbox inbox;
  ASSERT_TRUE(client->mq->ConsumePartition(kCtx, {"t"}, 1, 1, 2, inbox.Handler("first", false)).ok());
  ASSERT_TRUE(client->mq->ConsumePartition(kCtx, {"t"}, 1, 0, 2, inbox.Handler("other", false)).ok());
  // One key: all of it in one of the two partitions.
  for (const char* payload : {"acked", "kept"}) ASSERT_TRUE(client->mq->Publish(kCtx, {"t"}, payload).ok());
  auto got = inbox.WaitFor(2);
  ASSERT_THAT(got, SizeIs(2));
  ASSERT_EQ(got[0].who, got[1].who);
  const uint32_t partition = got[0].who == "first" ? 1 : 0;
  const std::string queue = "tq.partition." + std::to_string(partition);
  std::thread([ack = got[0].ack] { ack(); }).join();
  EXPECT_TRUE(Eventually([&] { return QueueCounts(queue) == Row{"0", "1"}; }));

  ASSERT_TRUE(client->mq->CancelPartition(kCtx, partition).ok());
  EXPECT_TRUE(Eventually([&] { return QueueCounts(queue) == Row{"1", "0"}; }));
  Inbox next;
  ASSERT_TRUE(client->mq->ConsumePartition(kCtx, {"t"}, 1, partition, 2, next.Handler("next")).ok());
  ASSERT_TRUE(client->mq->Publish(kCtx, {"t"}, "after").ok());
  ASSERT_THAT(next.WaitFor(2), SizeIs(2));
  EXPECT_THAT(next.Payloads(), ElementsAre("kept", "after"));
  EXPECT_TRUE(client->mq->CancelPartition(kCtx, 7).ok()) << "a partition not consumed";
}

// After the broker closed the connection the client declares the
// partitions again and consumes them, once each; an acknowledgement from
// before is dropped and its delivery comes again.
TEST_F(RabbitMqPartitionTest, ReconnectionConsumesThePartitionsAgain) {
  auto client = Connect(Config("rx", "rq"));
  ASSERT_NE(client, nullptr);
  auto events = std::make_shared<Events>();
  client->mq->Callback(events);
  Inbox inbox;
  for (uint32_t p = 0; p < 2; ++p) {
    ASSERT_TRUE(client->mq->ConsumePartition(kCtx, {"r", "#"}, 2, p, 2, inbox.Handler("c", false)).ok());
  }
  ASSERT_TRUE(client->mq->Publish(kCtx, {"r", "1"}, "before").ok());
  ASSERT_THAT(inbox.WaitFor(1), SizeIs(1));

  ASSERT_EQ(Server().Ctl({"close_all_connections", "test"}), 0);
  ASSERT_THAT(events->WaitFor(2, 30s), ElementsAre("lost", "connect"));
  ASSERT_THAT(inbox.WaitFor(2), SizeIs(2));  // delivered again to the new consumer
  // Its channel has gone; the same number and delivery tag now belong to
  // the delivery made again, which must stay unacknowledged.
  inbox.Now()[0].ack();
  EXPECT_THAT(List({"list_consumers", "queue_name"}),
              UnorderedElementsAre(Row{"rq.partition.0"}, Row{"rq.partition.1"}));
  EXPECT_EQ(RingBuckets("rx.partitions"), 2);
  ASSERT_TRUE(client->mq->Publish(kCtx, {"r", "1"}, "after").ok());
  ASSERT_THAT(inbox.WaitFor(3), SizeIs(3));
  EXPECT_THAT(inbox.Payloads(), ElementsAre("before", "before", "after"));
  EXPECT_EQ(Unacknowledged("rq.partition."), 2);
  for (auto& delivery : inbox.Now()) delivery.ack();
  EXPECT_THAT(events->WaitFor(0, 0ms), ElementsAre("lost", "connect"));
  EXPECT_TRUE(Eventually([] { return AllSettled("rq.partition."); }));
}

}  // namespace
}  // namespace computed::mq::rabbitmq
