// The supervision when several instances share the work: members are Tasks
// of their own (own caches, own monotonic clock, own ownership) on one real
// redis-server, mosquitto and platform-sim, as separate processes would be.
// The wall clock is one the test moves, shared like the hosts' time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "cache/caches.h"
#include "cache/redis_keys.h"
#include "cluster/ownership.h"
#include "integration/supervise/warning_inbox.h"
#include "metrics/service_metrics.h"
#include "mq/new_mq.h"
#include "store/redis/new_redis_db.h"
#include "supervise/task.h"
#include "supervise/warning_hooks.h"
#include "support/platform_stack.h"
#include "support/servers.h"
#include "util/format.h"

namespace computed::supervise {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPartitions = 8;
constexpr const char* kServerName = "computed-test";
const std::string kStorage = "warningStorage/p1/m1/";

uint32_t PartitionOfDevice(const std::string& device) { return cluster::PartitionOf("p1", "m1", device, kPartitions); }

// One instance of the service.
struct Member {
  std::shared_ptr<store::cron::ManualClock> clock;  // its monotonic clock
  std::shared_ptr<cluster::Ownership> ownership;
  std::shared_ptr<Task> task;
  std::shared_ptr<TaskWarningHooks> hooks;
};

class ClusterSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"etcd", "redis-server", "mosquitto"}) {
      if (!testing::HasProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
    redis_server_ = std::make_unique<testing::RedisServer>();
    auto redis = store::redis::NewRedisDB("", {redis_server_->address()}, "", 4);
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    std::tie(redis_, close_redis_) = *redis;
    platform_ = std::make_unique<testing::PlatformStack>(SUPERVISE_FIXTURES, "sim-supervise-cluster");
    if (HasFatalFailure()) return;
    data_client_ = acquire::NewDataAquisitionClient(platform_->client());

    broker_ = std::make_unique<testing::MosquittoServer>();
    config::MQConfig mq_config;
    mq_config.MQType = "mqtt";
    mq_config.MQTT.Host = "127.0.0.1";
    mq_config.MQTT.Port = broker_->port();
    mq_config.MQTT.ConnectTimeout = 5;
    mq_config.MQTT.ClientIdPrefix = "members";
    auto mq = mq::NewMQ(mq_config);
    ASSERT_TRUE(mq.ok()) << mq.error().Text();
    std::tie(mq_, close_mq_) = *mq;
    mq_config.MQTT.ClientIdPrefix = "listener";
    auto listener = mq::NewMQ(mq_config);
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    std::tie(listener_, close_listener_) = *listener;
    ASSERT_TRUE(listener_->Consume(ctx_, {"warningStorage", "#"}, -1, inbox_.Handler()).ok());
  }

  void TearDown() override {
    for (Member& member : members_) {
      if (member.task) member.task->Stop();
    }
    members_.clear();
    if (close_listener_) close_listener_();
    if (close_mq_) close_mq_();
    platform_.reset();
    if (close_redis_) close_redis_();
  }

  // A member owning `partitions`, on a monotonic clock of its own that
  // starts at `clock_start`.
  // With `share_receipts`, as on a broker with partition queues.
  Member& Join(const std::vector<uint32_t>& partitions, std::shared_ptr<store::cron::ManualClock> clock = nullptr,
               bool share_receipts = false) {
    Member member;
    member.clock = clock ? std::move(clock) : std::make_shared<store::cron::ManualClock>(
                                                  TimePoint(std::chrono::seconds(1000 + 5000 * members_.size())));
    member.ownership = std::make_shared<cluster::Ownership>(kPartitions);
    for (uint32_t partition : partitions) member.ownership->SetHeld(partition, true);
    member.ownership->SetDeadline(std::chrono::steady_clock::now() + 1h);
    TaskDeps deps;
    deps.caches = cache::NewCaches(redis_, data_client_, cache_clock_);
    deps.rules = std::make_shared<RuleCache>(data_client_, rule_clock_);
    deps.mq = mq_;
    deps.api = platform_->client();
    deps.redis = redis_;
    deps.clock = member.clock;
    deps.wall_clock = wall_;
    deps.ownership = member.ownership;
    deps.server_name = kServerName;
    deps.share_receipts = share_receipts;
    deps.instance_id = "member-" + std::to_string(members_.size());
    member.task = std::make_shared<Task>(std::move(deps));
    member.hooks = std::make_shared<TaskWarningHooks>(member.task);
    members_.push_back(std::move(member));
    return members_.back();
  }

  // Hands `fields` of device `device_id` of model m1 of p1 to the member's
  // hooks, as its handler does, through `partition`.
  void Deliver(Member& member, const std::string& device_id, const json::Object& fields,
               uint32_t partition = cluster::kNoPartition) {
    const cache::Caches& caches = member.task->caches();
    auto model = caches.models->Get(ctx_, "p1", "m1");
    ASSERT_TRUE(model.ok()) << model.error().Text();
    auto device = caches.devices->Get(ctx_, "p1", "m1", std::string_view(device_id));
    ASSERT_TRUE(device.ok()) << device.error().Text();
    std::unordered_map<std::string, std::shared_ptr<const entity::Tag>> tags;
    for (const auto& [tag_id, value] : fields) {
      auto tag = caches.tag_definitions->FindLocalCache(ctx_, "p1", "m1", std::string_view(device_id), tag_id);
      ASSERT_TRUE(tag.ok()) << tag.error().Text();
      tags[tag_id] = *tag;
    }
    member.hooks->OnResolvedTags(ctx_, pipeline::ResolvedTags{.project_id = "p1",
                                                              .device_id = device_id,
                                                              .model = *model,
                                                              .device = *device,
                                                              .tags = tags,
                                                              .fields = fields,
                                                              .partition = partition});
  }

  // Moves the wall clock and the members' monotonic clocks (each once: some
  // share one) by `step`, and lets every firing that falls due finish. The
  // firings see the wall clock at the end of the step.
  void Pass(std::initializer_list<Member*> members, std::chrono::milliseconds step) {
    wall_->Advance(step);
    std::vector<store::cron::ManualClock*> moved;
    for (Member* member : members) {
      if (std::find(moved.begin(), moved.end(), member->clock.get()) != moved.end()) continue;
      member->clock->Advance(step);
      moved.push_back(member->clock.get());
    }
    for (store::cron::ManualClock* clock : moved) ASSERT_TRUE(clock->WaitIdle());
    for (Member* member : members) ASSERT_TRUE(member->task->timers().WaitIdle());
  }

  // Stores the tag's latest value time as the member that receives its
  // data would.
  void StoreTime(const std::string& device_id, const std::string& tag_id, int64_t millis) {
    ASSERT_TRUE(redis_
                    ->HSet(ctx_, cache::ModelValuesKey("p1", "m1"),
                           store::redis::FieldValues{{cache::ModelValuesField(device_id, tag_id),
                                                      util::Format("{\"value\":1,\"time\":%d}", millis)}})
                    .ok());
  }

  int64_t WallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_->Now().time_since_epoch()).count();
  }

  // Waits a little for warnings on their way, then counts them.
  int Settled(const std::string& topic, const std::string& rule_id) {
    std::this_thread::sleep_for(300ms);
    return inbox_.Count(topic, rule_id);
  }

  std::shared_ptr<store::cron::ManualClock> rule_clock_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<store::cron::ManualClock> cache_clock_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<store::cron::ManualClock> wall_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
  const util::Context ctx_ = util::Context::Background();
  std::unique_ptr<testing::RedisServer> redis_server_;
  std::shared_ptr<store::redis::Client> redis_;
  std::function<void()> close_redis_;
  std::unique_ptr<testing::PlatformStack> platform_;
  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  std::unique_ptr<testing::MosquittoServer> broker_;
  std::shared_ptr<mq::MQ> mq_, listener_;
  std::function<void()> close_mq_, close_listener_;
  Inbox inbox_;
  std::deque<Member> members_;  // stable addresses
};

TEST_F(ClusterSupervisionTest, OnlyTheOwnerOfTheSupervisionsPartitionWarns) {
  const uint32_t own = PartitionOfDevice("d1");
  const uint32_t other = (own + 1) % kPartitions;
  struct Case {
    const char* name;
    std::vector<uint32_t> owned;
    uint32_t came_through;  // kNoPartition: the device's own counts
    bool warns;
  };
  const Case cases[] = {
      {"the device's partition is owned", {own}, cluster::kNoPartition, true},
      {"the device's partition is another member's", {other}, cluster::kNoPartition, false},
      {"the partition the data came through counts, not the device's", {other}, other, true},
      {"data through another member's partition", {own}, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member& member = Join(c.owned);
    const int before = inbox_.Count(kStorage + "d1", "m1:d1:temp:timeout");
    Deliver(member, "d1", {{"temp", 20.0}}, c.came_through);
    ASSERT_NE(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr);
    Pass({&member}, 1s);
    if (c.warns) {
      EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", "m1:d1:temp:timeout", before + 1, 5s));
      EXPECT_NE(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr) << "it goes on";
    } else {
      EXPECT_EQ(Settled(kStorage + "d1", "m1:d1:temp:timeout"), before);
      EXPECT_EQ(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr) << "ended silently";
    }
    member.task->Stop();
    // The next case's warnings fall in other slots.
    wall_->Advance(10s);
  }
}

TEST_F(ClusterSupervisionTest, AHandedOverSupervisionKeepsItsPhaseOnTheNextOwner) {
  const uint32_t partition = PartitionOfDevice("d1");
  const std::string rule = "m1:d1:temp:timeout";
  Member& a = Join({partition});
  Member& b = Join({});
  Deliver(a, "d1", {{"temp", 20.0}});
  Pass({&a, &b}, 400ms);

  const uint64_t handovers = metrics::Service().cluster_handovers.Value();
  a.task->Release({partition});
  a.ownership->SetHeld(partition, false);
  EXPECT_EQ(a.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr) << "ended on the member releasing";
  b.ownership->SetHeld(partition, true);
  b.task->Adopt({partition});
  EXPECT_EQ(metrics::Service().cluster_handovers.Value(), handovers + 2) << "written once, read once";
  auto resumed = b.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp");
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(resumed->partition(), partition);
  EXPECT_EQ(resumed->period_seconds, 1);
  auto left = redis_->HGetAll(ctx_, cache::HandoverKey(kServerName, partition));
  ASSERT_TRUE(left.ok()) << left.error().Text();
  EXPECT_TRUE(left->empty()) << "the state is taken once";

  // Due 600 ms after the hand-over: a full period after it would be 1 s.
  Pass({&b}, 500ms);
  EXPECT_EQ(Settled(kStorage + "d1", rule), 0) << "before the original due time";
  Pass({&b}, 200ms);
  EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, 1, 5s)) << "at the original due time";

  // The member that released it warns of nothing, however long it waits.
  Pass({&a}, 5s);
  EXPECT_EQ(Settled(kStorage + "d1", rule), 1);
}

TEST_F(ClusterSupervisionTest, ANoDataWarningWaitsForTheTimeAnotherMemberStored) {
  Member& member = Join({PartitionOfDevice("d1"), PartitionOfDevice("d2")});
  const std::string d1 = "m1:d1:temp:timeout", d2 = "m1:d2:temp:timeout";
  Deliver(member, "d1", {{"temp", 20.0}});
  Deliver(member, "d2", {{"temp", 20.0}});
  Pass({&member}, 900ms);
  // Another member received d1's data 900 ms into the period; d2 has
  // nothing stored.
  StoreTime("d1", "temp", WallMillis());
  Pass({&member}, 100ms);
  EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d2", d2, 1, 5s)) << "nothing stored: the warning as ever";
  EXPECT_EQ(Settled(kStorage + "d1", d1), 0) << "the stored time is younger than the period";
  ASSERT_NE(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr) << "still supervised";
  // Re-armed one period after the stored time, 900 ms from now.
  Pass({&member}, 800ms);
  EXPECT_EQ(Settled(kStorage + "d1", d1), 0);
  Pass({&member}, 200ms);
  EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", d1, 1, 5s)) << "the stored time is now stale";
}

// On partition queues the broker decides who receives a device's data: the
// member that supervises it from its sweep may not be the one receiving.
// The receiver notes its receipts in Redis, and the supervisor reads them
// before it warns; without the note it warns of a tag that has data.
TEST_F(ClusterSupervisionTest, AReceiptSharedByTheMemberReceivingTheDataHoldsTheOthersWarningBack) {
  const uint32_t partition = PartitionOfDevice("d1");
  const std::string rule = "m1:d1:temp:timeout";
  auto clock = std::make_shared<store::cron::ManualClock>(TimePoint(std::chrono::seconds(1000)));
  struct Case {
    const char* name;
    bool share;
    int warnings;  // by the supervisor that receives nothing, over two periods
  };
  const Case cases[] = {{"receipts shared", true, 0}, {"receipts not shared", false, 2}};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member& receiver = Join({partition}, clock, c.share);
    Member& supervisor = Join({partition}, clock, c.share);
    // The supervisor started it (its sweep, say) and never gets the data.
    Deliver(supervisor, "d1", {{"temp", 20.0}});
    Pass({&receiver, &supervisor}, 500ms);
    for (int step = 0; step < 4; ++step) {
      Deliver(receiver, "d1", {{"temp", 20.0 + step}});
      Pass({&receiver, &supervisor}, 500ms);
    }
    expected += c.warnings;
    EXPECT_EQ(Settled(kStorage + "d1", rule), expected);
    receiver.task->Stop();
    supervisor.task->Stop();
  }
}

TEST_F(ClusterSupervisionTest, TwoMembersSupervisingOneTagRaiseOneWarningPerPeriod) {
  const uint32_t partition = PartitionOfDevice("d1");
  const std::string rule = "m1:d1:temp:timeout";
  // Both believe they own the partition (one has not yet seen the other
  // take it), on clocks that agree.
  auto clock = std::make_shared<store::cron::ManualClock>(TimePoint(std::chrono::seconds(1000)));
  Member& a = Join({partition}, clock);
  Member& b = Join({partition}, clock);
  struct Case {
    const char* name;
    bool stored;  // a stale stored time aligns the slots
  };
  const Case cases[] = {{"nothing stored", false}, {"a stale stored time", true}};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) StoreTime("d1", "temp", WallMillis() - 100);
    const uint64_t elsewhere = metrics::Service().cluster_warnings_claimed_elsewhere.Value();
    Deliver(a, "d1", {{"temp", 20.0}});
    Deliver(b, "d1", {{"temp", 20.0}});
    for (int period = 1; period <= 3; ++period) {
      Pass({&a, &b}, 1s);
      ++expected;
      EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, expected, 5s)) << "period " << period;
      EXPECT_EQ(Settled(kStorage + "d1", rule), expected) << "period " << period;
    }
    EXPECT_EQ(metrics::Service().cluster_warnings_claimed_elsewhere.Value(), elsewhere + 3);
  }
}

// On partition queues the member a device's data reached and the member
// whose sweep found the device both supervise it, on phases of their own.
// The first to fire claims the warning for a period: one warning a period,
// never two close together. The receiver warns on time; the other counts a
// note of another member's until the next note was due, so it never warns
// early, and finds the warning claimed.
TEST_F(ClusterSupervisionTest, OnPartitionQueuesTwoSupervisorsOnOtherPhasesWarnOncePerPeriod) {
  const uint32_t partition = PartitionOfDevice("d1");
  const std::string rule = "m1:d1:temp:timeout";
  auto clock = std::make_shared<store::cron::ManualClock>(TimePoint(std::chrono::seconds(1000)));
  Member& receiver = Join({partition}, clock, /*share_receipts=*/true);
  const int before = inbox_.Count(kStorage + "d1", rule);
  Deliver(receiver, "d1", {{"temp", 20.0}});  // the last data, noted
  Pass({&receiver}, 1s);
  Pass({&receiver}, 1s);
  Pass({&receiver}, 200ms);
  ASSERT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, before + 2, 5s));
  // 2.8 s after the data the other member's sweep finds the tag: its own
  // firings come 700 ms after the receiver's.
  Pass({&receiver}, 600ms);
  Member& sweeper = Join({partition}, clock, /*share_receipts=*/true);
  ASSERT_TRUE(sweeper.task->updateOnlineStatus().ok());
  ASSERT_NE(sweeper.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr);
  Pass({&receiver, &sweeper}, 400ms);
  ASSERT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, before + 3, 5s));
  Pass({&receiver, &sweeper}, 700ms);
  EXPECT_EQ(Settled(kStorage + "d1", rule), before + 3) << "a second warning 700 ms after the first";
  for (int period = 4; period <= 5; ++period) {
    Pass({&receiver, &sweeper}, period == 4 ? 300ms : 1s);
    EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, before + period, 5s)) << "period " << period;
    EXPECT_EQ(Settled(kStorage + "d1", rule), before + period) << "period " << period;
  }
}

// A member that finds the warning of a tag raised by another takes that
// member's phase on: its next firing comes a period after the other's
// warning, so that it warns on time should the other go.
TEST_F(ClusterSupervisionTest, AMemberFindingTheWarningRaisedTakesTheRaisersPhaseOn) {
  const uint32_t partition = PartitionOfDevice("d1");
  auto clock = std::make_shared<store::cron::ManualClock>(TimePoint(std::chrono::seconds(1000)));
  Member& first = Join({partition}, clock);
  Member& second = Join({partition}, clock);
  const TimePoint start = clock->Now();
  Deliver(first, "d1", {{"temp", 20.0}});  // due at 1.0 s
  Pass({&first, &second}, 300ms);
  Deliver(second, "d1", {{"temp", 20.0}});  // due at 1.3 s
  Pass({&first, &second}, 800ms);           // the first raises it at 1.1 s by the wall clock
  Pass({&first, &second}, 300ms);           // the second finds it raised at 1.4 s
  auto aligned = second.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp");
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(aligned->due() - start, 2100ms) << "a period after the first's warning, not after its own due time (2.3 s)";
}

// On partition queues the sweep leaves a tag whose data another member
// noted within its period to that member, and supervises the others.
TEST_F(ClusterSupervisionTest, TheSweepOnPartitionQueuesLeavesATagWithFreshDataToItsReceiver) {
  const std::vector<uint32_t> partitions{PartitionOfDevice("d1"), PartitionOfDevice("d2")};
  auto clock = std::make_shared<store::cron::ManualClock>(TimePoint(std::chrono::seconds(1000)));
  Member& receiver = Join(partitions, clock, /*share_receipts=*/true);
  Member& sweeper = Join(partitions, clock, /*share_receipts=*/true);
  Deliver(receiver, "d1", {{"temp", 20.0}});
  ASSERT_TRUE(sweeper.task->updateOnlineStatus().ok());
  EXPECT_EQ(sweeper.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr) << "d1 had data elsewhere";
  EXPECT_NE(sweeper.task->supervisor().Find(Kind::kNoData, "p1:m1:d2:temp"), nullptr) << "d2 had none";
}

TEST_F(ClusterSupervisionTest, TheSweepSupervisesTheDevicesOfOwnedPartitionsOnly) {
  // d1, d2 and 7 have no stored value: the sweep supervises each whose
  // partition is owned.
  const std::vector<std::string> devices = {"d1", "d2", "7"};
  ASSERT_NE(PartitionOfDevice("d1"), PartitionOfDevice("d2")) << "the case needs two partitions";
  Member& member = Join({PartitionOfDevice("d1")});
  ASSERT_TRUE(member.task->updateOnlineStatus().ok());
  for (const std::string& device : devices) {
    SCOPED_TRACE(device);
    const bool owned = member.ownership->Owns(PartitionOfDevice(device));
    auto running = member.task->supervisor().Find(Kind::kNoData, "p1:m1:" + device + ":temp");
    EXPECT_EQ(running != nullptr, owned);
    if (running) {
      EXPECT_EQ(running->partition(), PartitionOfDevice(device));
    }
  }
}

TEST_F(ClusterSupervisionTest, AdoptingSweepsThePartitionsTakenUp) {
  Member& member = Join({});
  const uint32_t partition = PartitionOfDevice("d2");
  member.ownership->SetHeld(partition, true);
  member.task->Adopt({partition});
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (!member.task->supervisor().Find(Kind::kNoData, "p1:m1:d2:temp") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d2:temp"), nullptr) << "swept at once";
  // The sweep is over once no project of it is unfinished.
  while (member.task->Unfinished() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp") != nullptr,
            PartitionOfDevice("d1") == partition)
      << "only the devices of the partition adopted";
}

// A member taking over a silent tag after a crash warns at once, unless the
// member before it warned less than a period ago: the next warning then
// comes a period after that one.
TEST_F(ClusterSupervisionTest, AnAdoptedSilentTagWarnsAPeriodAfterTheWarningBeforeTheTakeover) {
  const uint32_t partition = PartitionOfDevice("d1");
  const std::string rule = "m1:d1:temp:timeout";
  const std::string claim = cache::WarnedKey(kServerName, KindName(Kind::kNoData), "p1:m1:d1:temp");
  struct Case {
    const char* name;
    int64_t raised_ms;    // how long before the takeover the last warning was raised (-1: none)
    bool share_receipts;  // on partition queues
    int64_t due_ms;       // when the next is due after the takeover
  };
  const Case cases[] = {
      {"none raised: at once", -1, false, 0},
      {"raised 300 ms before", 300, false, 700},
      {"raised 800 ms before", 800, false, 200},
      {"on partition queues, after a tenth of the period for the queue's backlog", -1, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = inbox_.Count(kStorage + "d1", rule);
    // The last data 2.5 periods ago.
    StoreTime("d1", "temp", WallMillis() - 2500);
    if (c.raised_ms >= 0) {
      ASSERT_TRUE(redis_->SetNX(ctx_, claim, std::to_string(WallMillis() - c.raised_ms), 10s).ok());
    }
    Member& member = Join({}, nullptr, c.share_receipts);
    member.ownership->SetHeld(partition, true);
    member.task->Adopt({partition});
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (member.task->Unfinished() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(member.task->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr);
    if (c.due_ms > 0) {
      Pass({&member}, std::chrono::milliseconds(c.due_ms - 50));
      EXPECT_EQ(Settled(kStorage + "d1", rule), before) << "less than a period after the last warning";
    }
    Pass({&member}, std::chrono::milliseconds(c.due_ms > 0 ? 100 : 1));
    EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, before + 1, 5s));
    member.task->Stop();
    ASSERT_TRUE(redis_->Do(ctx_, {"DEL", claim}).ok());
    wall_->Advance(10s);
  }
}

// A warning due while the broker is away is still owed: the member gives its
// claim of the period back (another member, or itself, raises it later) and
// tries again, instead of losing the warning of the period.
TEST_F(ClusterSupervisionTest, AWarningDueWhileTheBrokerIsAwayIsRaisedOnceItIsBack) {
  const std::string rule = "r-seven:timeout";  // device 7's own rule, a period of 2 s
  Member& member = Join({PartitionOfDevice("7")});
  Deliver(member, "7", {{"temp", 20.0}});
  auto broker_answers = [&](mq::MQ& client, bool want) {
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (client.Publish(ctx_, {"probe"}, "1").ok() != want && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
    }
    return client.Publish(ctx_, {"probe"}, "1").ok() == want;
  };
  broker_->Stop();
  ASSERT_TRUE(broker_answers(*mq_, false));
  Pass({&member}, 2s);
  auto claim = redis_->Do(ctx_, {"EXISTS", cache::WarnedKey(kServerName, KindName(Kind::kNoData), "p1:m1:7:temp")});
  ASSERT_TRUE(claim.ok()) << claim.error().Text();
  EXPECT_EQ(claim->integer, 0) << "the claim of a warning not published is given back";

  broker_->Start();
  ASSERT_TRUE(broker_answers(*mq_, true));
  ASSERT_TRUE(broker_answers(*listener_, true));
  ASSERT_TRUE(listener_->Consume(ctx_, {"warningStorage", "#"}, -1, inbox_.Handler()).ok());
  // Subscribed once a message of its own comes back.
  const std::string probe = kStorage + "probe";
  for (int i = 0; i < 100 && inbox_.Count(probe, "probe") == 0; ++i) {
    ASSERT_TRUE(mq_->Publish(ctx_, {"warningStorage", "p1", "m1", "probe"}, R"({"ruleid":"probe"})").ok());
    inbox_.WaitForCount(probe, "probe", 1, 100ms);
  }
  Pass({&member}, 2s);
  EXPECT_TRUE(inbox_.WaitForCount(kStorage + "7", rule, 1, 5s)) << "raised once the broker is back";
}

// On partition queues a broker may move a device's data to another member
// at any time: a same-value period without any data there ends the
// supervision silently. Where the device decides (MQTT), the member warns as
// a single instance does.
TEST_F(ClusterSupervisionTest, ASameValuePeriodWithoutAnyDataEndsTheSupervisionWhereDataMayMove) {
  const std::string rule = "m1:d1:level:sameValue";
  struct Case {
    const char* name;
    bool data_may_move;
    bool reported;  // an equal value came during the period
    bool warns;
  };
  const Case cases[] = {
      {"partition queues, an equal value came: the warning", true, true, true},
      {"partition queues, no data at all: another member has them", true, false, false},
      {"by device, no data at all: the warning as ever", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member& member = Join({PartitionOfDevice("d1")}, nullptr, c.data_may_move);
    member.task->caches().tag_values->Store("p1", "m1|d1|level", 3.0);
    const int before = inbox_.Count(kStorage + "d1", rule);
    Deliver(member, "d1", {{"level", 3.0}});  // starts it
    Pass({&member}, 500ms);
    if (c.reported) Deliver(member, "d1", {{"level", 3.0}});
    Pass({&member}, 500ms);
    if (c.warns) {
      EXPECT_TRUE(inbox_.WaitForCount(kStorage + "d1", rule, before + 1, 5s));
    } else {
      EXPECT_EQ(Settled(kStorage + "d1", rule), before);
      EXPECT_EQ(member.task->supervisor().Find(Kind::kSameValue, "p1:m1:d1:level"), nullptr);
    }
    member.task->Stop();
    wall_->Advance(10s);
  }
}

}  // namespace
}  // namespace computed::supervise
