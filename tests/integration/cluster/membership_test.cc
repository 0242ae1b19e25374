// Several members sharing the partitions through a real etcd: the first
// assignment, refused joins, a graceful leave, a crash and a cut-off etcd.
#include "cluster/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/service_metrics.h"
#include "support/servers.h"

namespace computed::cluster {
namespace {

using computed::testing::EtcdServer;
using computed::testing::HasProgram;
using namespace std::chrono_literals;

const util::Context kBackground = util::Context::Background();
constexpr uint32_t kPartitions = 16;
// In seconds. With the default margin of 1 s a member may count on its partitions for at most 2 s
// after its last renewal.
constexpr int64_t kLeaseTtl = 3;
constexpr auto kSettle = 200ms;
// An upper limit for waits that normally end much sooner; it costs time only when a test is about
// to fail.
constexpr auto kGenerous = 20s;
const std::string kServerName = "computed-test";

// What the listeners of all members were told, in one order.
struct Step {
  std::string member;
  std::string call;  // "release", "adopt" or "lost"
  uint32_t partition;
  // Counted at the moment of the call, since ownership may have changed by the time the test
  // looks. It is 0 for "release" and "lost", where nothing is counted.
  int others_owning;  // at an adopt: how many other members owned it then
};

// All members write into one journal under one mutex, so an index gives the order across members:
// a release at 17 and an adopt at 20 happened in that order, whichever threads they came from.
class Journal {
 public:
  void Add(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<Step> Steps() const {
    std::lock_guard lock(mutex_);
    // A copy, so that the indices found by Last stay valid for the test while members go on adding
    // steps.
    return steps_;
  }
  // The index of the last step of `member` and `call` for `partition`; -1
  // when there is none.
  static int Last(const std::vector<Step>& steps, const std::string& member, const std::string& call,
                  uint32_t partition) {
    // Counts down in a signed type, so that the loop can end at -1 and an empty journal needs no
    // special case.
    for (int i = static_cast<int>(steps.size()) - 1; i >= 0; --i) {
      const Step& s = steps[i];
      if (s.member == member && s.call == call && s.partition == partition) return i;
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
};

// Turns the calls a Membership makes on its listener into journal steps, one per partition,
// whichever way the partitions were grouped in the call.
class RecordingListener : public PartitionListener {
 public:
  RecordingListener(std::string member, Journal& journal, std::function<int(uint32_t)> others_owning)
      : member_(std::move(member)), journal_(journal), others_owning_(std::move(others_owning)) {}
  void Release(const std::vector<uint32_t>& partitions) override { Record("release", partitions); }
  void Adopt(const std::vector<uint32_t>& partitions) override { Record("adopt", partitions); }
  void Lost(const std::vector<uint32_t>& partitions) override { Record("lost", partitions); }

 private:
  void Record(const std::string& call, const std::vector<uint32_t>& partitions) {
    for (uint32_t p : partitions) {
      // The count is taken while the step is being built, before Add locks the journal. The
      // journal's mutex is therefore not held while the callback takes the one guarding the nodes.
      journal_.Add({member_, call, p, call == "adopt" ? others_owning_(p) : 0});
    }
  }
  std::string member_;
  Journal& journal_;
  std::function<int(uint32_t)> others_owning_;
};

// The ownership is kept beside the membership because the other members' listeners ask for it
// while Join is still running and the membership pointer is still null.
struct Node {
  std::string id;
  std::shared_ptr<Ownership> ownership;
  std::unique_ptr<Membership> membership;
};

// Runs all members inside the test process against one real etcd. They share the journal and the
// node list, so a listener of one member can check at each adopt what the others own at that
// moment.
class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves server_ null, which TearDown can bear because no node has been added by
    // then.
    if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
    server_ = std::make_unique<EtcdServer>();
  }
  void TearDown() override {
    // Members first, while etcd still answers; all stopped before any goes,
    // as their listeners look at the others.
    for (auto& node : nodes_) {
      // A node whose join failed has no membership. For one that has already left or been
      // abandoned in the test this is a further call.
      if (node.membership) node.membership->Abandon();
    }
    nodes_.clear();
  }

  std::shared_ptr<store::etcd::Client> NewClient() {
    // Each member gets a client of its own, as separate service processes would have.
    auto client = store::etcd::NewConn(server_->ClientConfig());
    EXPECT_TRUE(client.ok()) << client.error().Text();
    // A failed connection is recorded above and gives null, so that the value of a failed result
    // is not touched.
    return client.ok() ? std::shared_ptr<store::etcd::Client>(std::move(*client)) : nullptr;
  }

  Membership::Options OptionsFor(const std::string& id, uint32_t partitions = kPartitions) const {
    // Leaves out the deadline margin, so its default applies; the test with the hanging etcd
    // counts on that being 1 s.
    return {.server_name = kServerName,
            .instance_id = id,
            .partitions = partitions,
            .lease_ttl = kLeaseTtl,
            .settle_delay = kSettle};
  }

  util::Result<std::unique_ptr<Membership>> JoinAs(const std::string& id, std::shared_ptr<Ownership> ownership,
                                                   uint32_t partitions = kPartitions) {
    // Runs on the member's own threads, so it locks the node list. It skips its own id, because a
    // member that adopts a partition may already own it by then.
    auto listener = std::make_shared<RecordingListener>(id, journal_, [this, id](uint32_t p) {
      std::lock_guard lock(nodes_mutex_);
      int owning = 0;
      for (const auto& node : nodes_) {
        if (node.id != id && node.ownership->Owns(p)) ++owning;
      }
      return owning;
    });
    return Membership::Join(kBackground, NewClient(), OptionsFor(id, partitions), std::move(ownership), {listener});
  }

  // Starts members `ids` one after the other.
  void Start(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto ownership = std::make_shared<Ownership>(kPartitions);
      {
        // The listeners read nodes_ on the members' threads.
        std::lock_guard lock(nodes_mutex_);
        // The node is listed before it joins, so that its ownership is visible to the other
        // listeners from its first partition on.
        nodes_.push_back({id, ownership, nullptr});
      }
      // Joins without holding nodes_mutex_: the listeners need that mutex, and a join that met one
      // of them would otherwise wait for itself.
      auto membership = JoinAs(id, ownership);
      ASSERT_TRUE(membership.ok()) << membership.error().Text();
      std::lock_guard lock(nodes_mutex_);
      // back() is still the node added above, since only the test's own thread adds nodes.
      nodes_.back().membership = std::move(*membership);
    }
  }

  Node& NodeOf(const std::string& id) {
    // The id must have been started: the result of the search is dereferenced without a check.
    return *std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.id == id; });
  }

  // The owner of each partition among `ids` ("" for none, "*" for several).
  std::vector<std::string> Owners(const std::vector<std::string>& ids) {
    std::vector<std::string> owners(kPartitions);
    for (const auto& id : ids) {
      const Node& node = NodeOf(id);
      for (uint32_t p = 0; p < kPartitions; ++p) {
        // A partition held by a alone reads "a"; once b holds it too it reads "*", and a third
        // owner leaves it so.
        if (node.ownership->Owns(p)) owners[p] = owners[p].empty() ? id : "*";
      }
    }
    return owners;
  }

  // Waits until the members `ids` own every partition once, as the
  // assignment over them says.
  bool WaitUntilSettledOn(const std::vector<std::string>& ids) {
    // The assignment is computed from the ids alone. A partition with no owner or with several
    // differs from every id in it, so equality also proves single ownership.
    const auto expected = AssignPartitions(ids, kPartitions);
    return WaitFor([&] { return Owners(ids) == expected; });
  }

  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it gets at least one try even if the timeout
    // has already passed.
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::vector<std::string> MemberKeys() {
    auto client = NewClient();
    auto records = client->ListRecords(kBackground, MembersPrefix(kServerName));
    EXPECT_TRUE(records.ok()) << records.error().Text();
    std::vector<std::string> ids;
    if (records.ok()) {
      // Cuts off the common prefix, so that only the instance id is left of each key.
      for (const auto& r : *records) ids.push_back(r.key.substr(MembersPrefix(kServerName).size()));
    }
    return ids;
  }

  // Ordering in the journal shows a release before an adopt; this shows in addition that no other
  // member still counted as an owner when the adopt was called.
  void ExpectNoOverlapAtAnyAdopt() {
    for (const Step& step : journal_.Steps()) {
      if (step.call == "adopt") {
        EXPECT_EQ(step.others_owning, 0) << step.member << " adopted " << step.partition << " while owned";
      }
    }
  }

  std::unique_ptr<EtcdServer> server_;
  // The listeners hold a reference to the journal and a pointer to this fixture, so both must
  // outlive the memberships; TearDown ends those first.
  Journal journal_;
  std::mutex nodes_mutex_;
  std::vector<Node> nodes_;
};

TEST_F(MembershipTest, ThreeMembersOwnEveryPartitionOnce) {
  Start({"a", "b", "c"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"})) << ::testing::PrintToString(Owners({"a", "b", "c"}));
  // Owning partitions and being a member are separate questions to Ownership, so both are checked.
  for (const auto& node : nodes_) EXPECT_TRUE(node.ownership->Member()) << node.id;
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{"a", "b", "c"}));
  // Partitions not clustered are everybody's.
  for (const auto& node : nodes_) EXPECT_TRUE(node.ownership->Owns(kNoPartition));
  ExpectNoOverlapAtAnyAdopt();
}

TEST_F(MembershipTest, JoinIsRefusedForAnIdInUseOrOtherPartitions) {
  Start({"a", "b", "c"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"}));
  // The last case breaks both rules, an id in use and another partition count, and settles which
  // one is reported: the id.
  struct Case {
    std::string id;
    uint32_t partitions;
    std::string error;
  } cases[] = {
      {"b", kPartitions, "cluster instance id b is already in use by a live instance"},
      {"d", 8, "cluster partitions: this instance has 8, member a has 16"},
      {"b", 8, "cluster instance id b is already in use by a live instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " with " + std::to_string(c.partitions));
    // Sized by the case's own partition count, as a wrongly configured instance would have it.
    auto ownership = std::make_shared<Ownership>(c.partitions);
    auto refused = JoinAs(c.id, ownership, c.partitions);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), c.error);
    EXPECT_FALSE(ownership->Member());
  }
  // The refused left nothing behind, and the members go on as they were.
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{"a", "b", "c"}));
  const auto owners = Owners({"a", "b", "c"});
  // Three settle delays, 600 ms: had a refused join set off a new assignment, it would show by
  // now.
  std::this_thread::sleep_for(kSettle * 3);
  EXPECT_EQ(Owners({"a", "b", "c"}), owners);
  // Looks at the journal from the first start on, so the three opening joins must have released
  // nothing either.
  for (const Step& step : journal_.Steps()) EXPECT_NE(step.call, "release") << step.member;
}

// Every partition that changed hands from `before` to `after` was released
// by its old owner before the new one adopted it, within steps from `from`;
// the others stayed where they were.
void ExpectHandedOver(const std::vector<Step>& steps, size_t from, const std::vector<std::string>& before,
                      const std::vector<std::string>& after) {
  for (uint32_t p = 0; p < kPartitions; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    // The last release by the old owner. For a partition that stayed it must lie before `from`,
    // which includes -1 for no release at all.
    const int released = Journal::Last(steps, before[p], "release", p);
    const int adopted = Journal::Last(steps, after[p], "adopt", p);
    if (before[p] != after[p]) {
      // With 16 earlier steps, a release at 17 and an adopt at 20 pass. A result of -1 fails here,
      // and so does a release left over from before the change.
      ASSERT_GE(released, static_cast<int>(from));
      ASSERT_GE(adopted, 0);
      EXPECT_LT(released, adopted);
    } else {
      EXPECT_LT(released, static_cast<int>(from)) << "released though it stays";
    }
  }
}

TEST_F(MembershipTest, AJoiningMemberTakesItsShareReleaseBeforeAdopt) {
  Start({"a", "b"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b"}));
  const auto before = Owners({"a", "b"});
  // The number of steps so far is the index of the first step that the change causes.
  const size_t steps_before = journal_.Steps().size();

  Start({"c"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"})) << ::testing::PrintToString(Owners({"a", "b", "c"}));
  const auto after = Owners({"a", "b", "c"});
  // Without a difference the comparison below would have no handover to check and would pass on
  // nothing.
  ASSERT_NE(before, after);
  const auto steps = journal_.Steps();
  ExpectHandedOver(steps, steps_before, before, after);
  for (uint32_t p = 0; p < kPartitions; ++p) {
    if (before[p] != after[p]) {
      // A newcomer may only take partitions; moving one from a to b would interrupt its work for
      // no gain.
      EXPECT_EQ(after[p], "c") << "partition " << p << " moved between old members";
    }
  }
  // A planned change must go through release and adopt; "lost" is kept for a membership that ends
  // without a handover.
  for (size_t i = steps_before; i < steps.size(); ++i) EXPECT_NE(steps[i].call, "lost");
  ExpectNoOverlapAtAnyAdopt();
}

TEST_F(MembershipTest, LeaveHandsOverItsPartitionsReleaseBeforeAdopt) {
  Start({"a", "b", "c"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"}));
  const auto before = Owners({"a", "b", "c"});
  const size_t steps_before = journal_.Steps().size();

  // Returns only after the handover and the end of the lease, which is why the next lines check
  // the result without waiting.
  NodeOf("b").membership->Leave();
  // The lease was ended, not left to run out.
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(NodeOf("b").ownership->Held().empty());
  EXPECT_FALSE(NodeOf("b").ownership->Member());
  ASSERT_TRUE(WaitUntilSettledOn({"a", "c"})) << ::testing::PrintToString(Owners({"a", "c"}));
  // The loop over the steps further down would catch whatever this second call did to the
  // listeners.
  NodeOf("b").membership->Leave();  // again: nothing more

  const auto steps = journal_.Steps();
  const auto after = Owners({"a", "c"});
  ExpectHandedOver(steps, steps_before, before, after);
  for (uint32_t p = 0; p < kPartitions; ++p) {
    if (before[p] != "b") {
      EXPECT_EQ(after[p], before[p]) << "partition " << p;  // the others' stay
    }
  }
  for (size_t i = steps_before; i < steps.size(); ++i) {
    // b is the only one with something to give up, so every step that is not an adopt must be its
    // own.
    EXPECT_TRUE(steps[i].call == "adopt" || steps[i].member == "b") << steps[i].member << " " << steps[i].call;
    EXPECT_NE(steps[i].call, "lost");
  }
  ExpectNoOverlapAtAnyAdopt();
}

TEST_F(MembershipTest, AnAbandonedMembersPartitionsAreTakenWhenItsLeaseEnds) {
  Start({"a", "b", "c"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"}));
  const auto before = Owners({"a", "b", "c"});
  const size_t steps_before = journal_.Steps().size();

  // Plays a crash within the process: b stops acting, but its lease stays in etcd until it runs
  // out.
  NodeOf("b").membership->Abandon();
  EXPECT_FALSE(NodeOf("b").ownership->Member());
  for (uint32_t p = 0; p < kPartitions; ++p) EXPECT_FALSE(NodeOf("b").ownership->Owns(p));
  // Its keys live on with its lease: nobody claims its partitions yet.
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{"a", "b", "c"}));
  // Read well within the 3 s lease, while b's keys still hold the others back; its partitions have
  // no owner during that time.
  const auto meanwhile = Owners({"a", "c"});
  for (uint32_t p = 0; p < kPartitions; ++p) {
    if (before[p] == "b") {
      EXPECT_EQ(meanwhile[p], "") << "partition " << p;
    }
  }

  ASSERT_TRUE(WaitUntilSettledOn({"a", "c"})) << ::testing::PrintToString(Owners({"a", "c"}));
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{"a", "c"}));
  const auto steps = journal_.Steps();
  for (size_t i = steps_before; i < steps.size(); ++i) {
    EXPECT_NE(steps[i].member, "b") << "an abandoned member calls no listener";
    // The others only gain partitions: b's share is added to what they have, and nothing of theirs
    // moves.
    EXPECT_EQ(steps[i].call, "adopt");
  }
  ExpectNoOverlapAtAnyAdopt();
}

// A crashed member started again at once finds its id held by its old
// lease: it waits for that lease to end and joins, rather than being refused
// as a second live instance would be.
TEST_F(MembershipTest, ARestartAfterACrashJoinsOnceTheOldLeaseEnds) {
  Start({"a", "b"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b"}));
  NodeOf("b").membership->Abandon();
  const auto restarted_at = std::chrono::steady_clock::now();
  auto ownership = std::make_shared<Ownership>(kPartitions);
  // Blocks until the old lease has ended, so its duration is what the test measures.
  auto again = JoinAs("b", ownership);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The bound is lower than the 3 s lease, because part of the lease may already have run since
  // its last renewal when b was abandoned.
  EXPECT_GE(std::chrono::steady_clock::now() - restarted_at, std::chrono::seconds(1))
      << "joined while the old lease still held the id";
  EXPECT_TRUE(ownership->Member());
  {
    // The listener of a reads the node list on another thread, so the exchange needs the lock.
    std::lock_guard lock(nodes_mutex_);
    NodeOf("b").ownership = ownership;
    NodeOf("b").membership = std::move(*again);
  }
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b"})) << ::testing::PrintToString(Owners({"a", "b"}));
}

TEST_F(MembershipTest, OwnershipEndsByTheDeadlineWhenEtcdHangsAndComesBack) {
  Start({"a", "b", "c"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"}));
  const auto before = Owners({"a", "b", "c"});
  // The counter belongs to the process and other tests may have raised it, so only the difference
  // counts.
  const auto fences_before = metrics::Service().cluster_fences.Value();

  server_->Signal(SIGSTOP);
  // Continues etcd on every way out. A failed ASSERT returns at once, and TearDown would otherwise
  // meet a server that hangs. A second SIGCONT after the one below has no effect.
  struct Continue {
    EtcdServer& server;
    ~Continue() { server.Signal(SIGCONT); }
  } resume{*server_};
  // Taken after the signal, so the last successful renewal lies before it and the deadlines are at
  // most 3 s - 1 s = 2 s away.
  const auto stopped = std::chrono::steady_clock::now();
  // No renewal can succeed from now on: every deadline is at most a lease
  // minus the margin (the default, 1 s) from now.
  for (const auto& node : nodes_) EXPECT_LE(node.membership->Deadline(), stopped + std::chrono::seconds(kLeaseTtl) - 1s);
  // No grace is added: a member must have stopped owning by the deadline itself, because it cannot
  // learn from a hanging etcd that its lease is gone.
  std::this_thread::sleep_until(stopped + std::chrono::seconds(kLeaseTtl) - 1s);
  for (const auto& node : nodes_) {
    EXPECT_FALSE(node.ownership->Member()) << node.id;
    for (uint32_t p = 0; p < kPartitions; ++p) EXPECT_FALSE(node.ownership->Owns(p)) << node.id << " " << p;
  }
  // Each member tells its listeners of every partition it had.
  ASSERT_TRUE(WaitFor([&] {
    const auto steps = journal_.Steps();
    // Looks for each partition under its former owner's name, so a member cannot pass by reporting
    // someone else's. It polls, as the listeners may be told a little after Owns has turned false.
    for (uint32_t p = 0; p < kPartitions; ++p) {
      if (Journal::Last(steps, before[p], "lost", p) < 0) return false;
    }
    return true;
  }));
  // One fence for each of the three members.
  EXPECT_GE(metrics::Service().cluster_fences.Value(), fences_before + 3);
  for (const auto& node : nodes_) EXPECT_TRUE(node.ownership->Held().empty()) << node.id;

  server_->Signal(SIGCONT);
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b", "c"})) << ::testing::PrintToString(Owners({"a", "b", "c"}));
  for (const auto& node : nodes_) EXPECT_TRUE(node.ownership->Member()) << node.id;
  EXPECT_EQ(MemberKeys(), (std::vector<std::string>{"a", "b", "c"}));
  ExpectNoOverlapAtAnyAdopt();
}

// A service must be able to stop when etcd gives no answer, so neither way of ending may wait for
// a reply that does not come.
TEST_F(MembershipTest, LeaveAndAbandonEndWhileEtcdHangs) {
  Start({"a", "b"});
  ASSERT_TRUE(WaitUntilSettledOn({"a", "b"}));
  const auto before = Owners({"a", "b"});
  const size_t steps_before = journal_.Steps().size();

  server_->Signal(SIGSTOP);
  struct Continue {
    EtcdServer& server;
    ~Continue() { server.Signal(SIGCONT); }
  } resume{*server_};
  // A guard against a hang, not a measure of speed.
  auto leaving = std::async(std::launch::async, [&] { NodeOf("a").membership->Leave(); });
  // Both calls run at once on threads of their own, which lets the test watch them with a time
  // limit instead of hanging with them.
  auto abandoning = std::async(std::launch::async, [&] { NodeOf("b").membership->Abandon(); });
  ASSERT_EQ(leaving.wait_for(kGenerous), std::future_status::ready);
  ASSERT_EQ(abandoning.wait_for(kGenerous), std::future_status::ready);

  // The graceful stop still let its listeners hand over what it had.
  const auto steps = journal_.Steps();
  for (uint32_t p = 0; p < kPartitions; ++p) {
    if (before[p] == "a") {
      // A release counts only from steps_before on, so one from the opening assignment cannot
      // stand in for it.
      EXPECT_GE(Journal::Last(steps, "a", "release", p), static_cast<int>(steps_before)) << "partition " << p;
    }
  }
  for (const auto& node : nodes_) {
    EXPECT_FALSE(node.ownership->Member()) << node.id;
    // Only a has handed over its partitions, so only its Held list must be empty; for b it is
    // enough that it is no longer a member.
    EXPECT_TRUE(node.id == "b" || node.ownership->Held().empty()) << node.id;
  }
}

}  // namespace
}  // namespace computed::cluster
