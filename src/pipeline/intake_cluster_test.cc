// The intake when several instances share the work: it takes only the
// messages of the partitions this instance owns and holds, drains the
// handlers of partitions it gives up before they go, and with partition
// queues consumes, acknowledges and cancels them as ownership moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/ownership.h"
#include "metrics/service_metrics.h"
#include "mq/mqtt/topic.h"
#include "pipeline/computed.h"
#include "support/gate.h"

namespace computed::pipeline {
namespace {

using namespace std::chrono_literals;

// Shared by the Ownership and by the PartitionOf calls below; the two must use the same count, or
// a device would hash to a partition other than the one the tests mark as held.
constexpr uint32_t kPartitions = 8;

// A broker with one subscription on data/# and partition queues whose
// deliveries report whether they were acknowledged.
class PartitionBroker final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  util::Status Consume(const util::Context&, const std::vector<std::string>&, int split_limit,
                       mq::MessageHandler handler) override {
    std::lock_guard lock(mutex_);
    split_limit_ = split_limit;
    subscription_ = std::move(handler);
    return util::Ok();
  }
  util::Status ConsumePartition(const util::Context&, const std::vector<std::string>&, int split_limit,
                                uint32_t partition, uint32_t, mq::AckedMessageHandler handler) override {
    std::lock_guard lock(mutex_);
    // Refused before anything is stored, so a failed attempt leaves no consumer behind and
    // Consumes() stays false until a later attempt succeeds.
    if (down) return util::Error("rabbitmq connection lost");
    split_limit_ = split_limit;
    queues_[partition] = std::move(handler);
    return util::Ok();
  }
  util::Status CancelPartition(const util::Context&, uint32_t partition) override {
    std::lock_guard lock(mutex_);
    queues_.erase(partition);
    // Recorded even if the partition had no consumer, so the list shows how many cancellations
    // were asked for, in order.
    cancelled_.push_back(partition);
    return util::Ok();
  }
  util::Status Publish(const util::Context&, const std::vector<std::string>&, std::string_view) override {
    return util::Ok();
  }
  util::Status UnSubscription(const util::Context&, const std::vector<std::string>&) override { return util::Ok(); }

  // Delivers on the data subscription.
  void Deliver(const std::string& topic, const std::string& payload) {
    // The handler is copied under the lock and called after it is released: it runs on the
    // caller's thread and may take long, and holding the mutex would shut out other broker calls
    // meanwhile.
    mq::MessageHandler handler;
    int split_limit;
    {
      std::lock_guard lock(mutex_);
      handler = subscription_;
      split_limit = split_limit_;
    }
    if (handler) handler(topic, mq::mqtt::SplitTopic(topic, split_limit), payload);
  }
  // Delivers on partition queue `partition`; false when nobody consumes it.
  // `acked` is set once the intake acknowledges.
  bool DeliverTo(uint32_t partition, const std::string& topic, const std::string& payload,
                 std::shared_ptr<std::atomic<bool>> acked) {
    mq::AckedMessageHandler handler;
    int split_limit;
    {
      std::lock_guard lock(mutex_);
      auto it = queues_.find(partition);
      if (it == queues_.end()) return false;
      handler = it->second;
      split_limit = split_limit_;
    }
    // The acknowledgement captures the shared pointer by value, so the flag stays alive even if
    // the intake acknowledges after the caller has let go of it.
    handler(topic, mq::mqtt::SplitTopic(topic, split_limit), payload, [acked] { acked->store(true); });
    return true;
  }
  bool Consumes(uint32_t partition) {
    std::lock_guard lock(mutex_);
    return queues_.count(partition) > 0;
  }
  std::atomic<bool> down = false;  // refuses to consume, as while reconnecting

  std::vector<uint32_t> Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  // One limit serves the subscription and the partition queues alike; the latest registration sets
  // it for both.
  int split_limit_ = -1;
  mq::MessageHandler subscription_;
  std::map<uint32_t, mq::AckedMessageHandler> queues_;
  std::vector<uint32_t> cancelled_;
};

// Counts the messages handled by device; those of `held_device` wait at the
// gate once it is set.
class CountingHandler final : public MessageHandler {
 public:
  void Handle(const std::string&, const std::string& device_id, entity::DataMessage message) override {
    // gate and held_device are read without the mutex, so a test has to set them before it
    // delivers messages.
    if (gate && device_id == held_device) {
      {
        std::lock_guard lock(mutex_);
        ++waiting_;
      }
      changed_.notify_all();
      // The wait happens outside the lock, so messages of other devices can still be counted. A
      // held message enters handled_ after the gate lets it through, not before.
      gate->Wait();
    }
    std::lock_guard lock(mutex_);
    ++handled_[device_id];
    partitions_[device_id] = message.Partition;
    changed_.notify_all();
  }
  int Handled(const std::string& device) {
    std::lock_guard lock(mutex_);
    // Indexing creates a zero entry for a device not seen so far, so asking about one yields 0.
    return handled_[device];
  }
  uint32_t PartitionOf(const std::string& device) {
    std::lock_guard lock(mutex_);
    return partitions_[device];
  }
  bool WaitFor(const std::string& device, int count) {
    std::unique_lock lock(mutex_);
    // Waits for at least `count`, not exactly that many, and gives up with false after ten seconds
    // instead of hanging the test. An upper bound needs a separate check with Handled().
    return changed_.wait_for(lock, 10s, [&] { return handled_[device] >= count; });
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    // waiting_ never goes down, so this tells that some message has reached the gate, not that one
    // is still there.
    return changed_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }

  // Borrowed from the test; null lets messages straight through.
  testing::Gate* gate = nullptr;
  std::string held_device;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> handled_;
  std::map<std::string, uint32_t> partitions_;
  int waiting_ = 0;
};

// Two devices of model "m" in project "p" whose partitions differ.
struct Devices {
  std::string mine, other;
  uint32_t mine_partition = 0, other_partition = 0;
};

// Tries d1, d2 and so on until one hashes to a partition other than that of d0, so the tests hold
// no matter how the hash spreads the names.
Devices TwoDevices() {
  Devices devices{.mine = "d0", .mine_partition = cluster::PartitionOf("p", "m", "d0", kPartitions)};
  for (int i = 1;; ++i) {
    const std::string id = "d" + std::to_string(i);
    const uint32_t partition = cluster::PartitionOf("p", "m", id, kPartitions);
    if (partition != devices.mine_partition) {
      devices.other = id;
      devices.other_partition = partition;
      return devices;
    }
  }
}

// Project and model must match the "p" and "m" hashed in TwoDevices, or the computed partitions
// would not be those of the delivered messages.
std::string Topic(const std::string& device) { return "data/p/m/" + device; }
constexpr char kPayload[] = R"({"fields":{"t":1}})";

class IntakeClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads the now_ member, so a test moves time by changing it. The lease deadline
    // lies 10 s ahead, and adding 11 s passes it without sleeping.
    ownership_ = std::make_shared<cluster::Ownership>(kPartitions, [this] { return now_; });
    ownership_->SetDeadline(now_ + 10s);
  }
  std::shared_ptr<Computed> Start(bool partition_queues) {
    auto computed = NewComputed(broker_, handler_, 4, 0, nullptr,
                                IntakeCluster{.ownership = ownership_, .partition_queues = partition_queues});
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one; on failure the caller gets null.
    EXPECT_TRUE(computed.ok());
    return computed.ok() ? *computed : nullptr;
  }

  Devices devices_ = TwoDevices();
  // Declared before ownership_, whose clock reads it, so that it is destroyed later.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::shared_ptr<cluster::Ownership> ownership_;
  std::shared_ptr<PartitionBroker> broker_ = std::make_shared<PartitionBroker>();
  std::shared_ptr<CountingHandler> handler_ = std::make_shared<CountingHandler>();
};

TEST_F(IntakeClusterTest, OnlyOwnedPartitionsAreTakenAndNothingOnceTheLeaseDeadlinePasses) {
  auto computed = Start(false);
  ownership_->SetHeld(devices_.mine_partition, true);
  // The metrics belong to the whole process and may already carry counts from other tests, hence
  // the comparison of differences rather than totals.
  auto& skipped = metrics::Service().cluster_skipped;
  auto& decode_drops = metrics::Service().data_dropped[metrics::Index(metrics::DropReason::kDecode)];
  const double skipped_before = skipped.Value();
  const double decode_before = decode_drops.Value();

  broker_->Deliver(Topic(devices_.mine), kPayload);
  broker_->Deliver(Topic(devices_.other), kPayload);
  // Another member's message is dropped before it is decoded.
  broker_->Deliver(Topic(devices_.other), "not JSON");
  ASSERT_TRUE(handler_->WaitFor(devices_.mine, 1));
  EXPECT_EQ(handler_->PartitionOf(devices_.mine), devices_.mine_partition);
  // Three deliveries, one taken and two skipped. The broken payload adds to the skipped count and
  // not to the decode drops, which shows that ownership is checked first.
  EXPECT_EQ(skipped.Value() - skipped_before, 2);
  EXPECT_EQ(decode_drops.Value() - decode_before, 0);

  // Fenced: the deadline passed, whatever is held.
  now_ += 11s;
  // The partition is still marked as held, so the deadline alone turns this message away and
  // brings the skipped count from 2 to 3.
  broker_->Deliver(Topic(devices_.mine), kPayload);
  computed->Stop();
  EXPECT_EQ(handler_->Handled(devices_.mine), 1);
  EXPECT_EQ(handler_->Handled(devices_.other), 0);
  EXPECT_EQ(skipped.Value() - skipped_before, 3);
}

TEST_F(IntakeClusterTest, ReleaseWaitsForTheHandlersOfItsPartitionsAndTakesNoMore) {
  testing::Gate gate;
  testing::OpenAtExit open_at_exit(gate);
  handler_->gate = &gate;
  handler_->held_device = devices_.mine;
  auto computed = Start(false);
  ownership_->SetHeld(devices_.mine_partition, true);
  ownership_->SetHeld(devices_.other_partition, true);
  broker_->Deliver(Topic(devices_.mine), kPayload);
  // Release must start with a handler certainly in flight; without this wait it could find nothing
  // to drain and return at once.
  ASSERT_TRUE(handler_->WaitUntilHeld());

  // Runs on its own thread because it blocks until the gate opens, and the test has to deliver and
  // open the gate in the meantime.
  auto released = std::async(std::launch::async, [&] { computed->Release({devices_.mine_partition}); });
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout) << "returned with a handler in flight";
  // Meanwhile: the partition given up takes nothing, the others go on.
  broker_->Deliver(Topic(devices_.mine), kPayload);
  broker_->Deliver(Topic(devices_.other), kPayload);
  // The gate is still closed here, so this also shows that draining one partition does not hold up
  // the others.
  ASSERT_TRUE(handler_->WaitFor(devices_.other, 1));
  gate.Open();
  ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
  // The one handled is the message held at the gate; the one delivered during the release was
  // dropped, not kept for later.
  EXPECT_EQ(handler_->Handled(devices_.mine), 1);

  // Adopted again, it is taken again.
  computed->Adopt({devices_.mine_partition});
  broker_->Deliver(Topic(devices_.mine), kPayload);
  // One message from before the release and one from after the adoption make 2.
  ASSERT_TRUE(handler_->WaitFor(devices_.mine, 2));
  computed->Stop();
}

TEST_F(IntakeClusterTest, PartitionQueuesAreConsumedAcknowledgedAfterHandlingAndCancelled) {
  auto computed = Start(true);
  const uint32_t partition = devices_.mine_partition;
  EXPECT_FALSE(broker_->Consumes(partition)) << "nothing before adoption";
  ownership_->SetHeld(partition, true);
  // Adopted while the broker is away: consumed once it is back.
  broker_->down = true;
  computed->Adopt({partition});
  EXPECT_FALSE(broker_->Consumes(partition));
  broker_->down = false;
  // The partition was adopted while consuming was refused, so connecting has to take up the
  // adopted partitions again.
  ASSERT_TRUE(computed->Connect(*broker_).ok());
  ASSERT_TRUE(broker_->Consumes(partition));

  struct Case {
    const char* title;
    std::string payload;
    bool handled;
  } cases[] = {
      {"a message handled", kPayload, true},
      {"a message that cannot be decoded is done with", "not JSON", false},
      {"an empty one as well", R"({"fields":{}})", false},
  };
  // The running total expected for the device; it rises just for cases that reach the handler, so
  // it ends at 1.
  int handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto acked = std::make_shared<std::atomic<bool>>(false);
    // A device of any partition: the queue decides, not the device's hash.
    ASSERT_TRUE(broker_->DeliverTo(partition, Topic(devices_.other), c.payload, acked));
    if (c.handled) {
      ASSERT_TRUE(handler_->WaitFor(devices_.other, ++handled));
      EXPECT_EQ(handler_->PartitionOf(devices_.other), partition);
    }
    // The acknowledgement may come shortly after the handler has counted the message, so it is
    // polled for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!acked->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(acked->load());
  }

  // Fenced: what arrives is neither handled nor acknowledged, so that the
  // broker gives it to the next owner.
  now_ += 11s;
  auto acked = std::make_shared<std::atomic<bool>>(false);
  // Delivery still succeeds because the queue is consumed until Lost() cancels it; refusing the
  // message is up to the intake.
  ASSERT_TRUE(broker_->DeliverTo(partition, Topic(devices_.other), kPayload, acked));
  computed->Lost({partition});
  EXPECT_FALSE(acked->load());
  // Comparing the whole list also proves that the partition was cancelled once and no other was.
  EXPECT_EQ(broker_->Cancelled(), std::vector<uint32_t>{partition});
  EXPECT_FALSE(broker_->Consumes(partition));
  computed->Stop();
  EXPECT_EQ(handler_->Handled(devices_.other), handled);
}

}  // namespace
}  // namespace computed::pipeline
