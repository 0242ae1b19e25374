// The supervision timing on a clock the test moves: when firings come, what
// refreshes and reports do to them, how periods change and supervisions end.
#include "supervise/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace computed::supervise {
namespace {

using std::chrono::seconds;

// The expected times in the tests are seconds counted from here.
const TimePoint kStart{seconds(1'800'000'000)};

// Records the firings that reach the work, and answers with what the test
// queued (go on by default).
class RecordingWork final : public FiringWork {
 public:
  explicit RecordingWork(store::cron::ManualClock& clock) : clock_(clock) {}
  // Runs on the pool's threads while the test reads, hence the mutex. Each firing uses up one
  // queued outcome in order; the default outcome neither ends nor retries, so the next regular
  // tick follows.
  FireOutcome Fire(Supervision& supervision) override {
    std::lock_guard lock(mutex_);
    fired_.push_back({supervision.key, clock_.Now() - kStart});
    if (outcomes_.empty()) return {};
    FireOutcome outcome = outcomes_.front();
    outcomes_.erase(outcomes_.begin());
    return outcome;
  }
  // The outcome goes to the next firing that reaches the work, whichever supervision it belongs
  // to, so one left over would leak into a later case.
  void Queue(FireOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(outcome);
  }
  // Seconds since the start at which each firing ran.
  std::vector<int64_t> FiredAt() {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> at;
    for (const auto& [key, since] : fired_) at.push_back(std::chrono::duration_cast<seconds>(since).count());
    return at;
  }

 private:
  store::cron::ManualClock& clock_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, TimePoint::duration>> fired_;
  std::vector<FireOutcome> outcomes_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Neither record holds a tag, so the supervision keeps t1 as given. Same-value firings read the
  // device's and the tag's ID, so both must be set.
  SupervisorTest() {
    input_.model = std::make_shared<entity::TableFunctionSchemaStruct>(entity::TableFunctionSchemaStruct{.ID = "m1"});
    auto device = std::make_shared<entity::TableFunctionDataSchemaStruct>();
    device->ID = "d1";
    input_.device = device;
    input_.tag = std::make_shared<entity::Tag>(entity::Tag{.ID = "t1"});
  }
  ~SupervisorTest() override {
    // The supervisor stops its timers first, so that no firing is still being handed to the pool
    // when that stops.
    supervisor_.Stop();
    pool_->Stop();
  }

  // Moves the clock one second at a time up to `at` seconds after the start
  // and lets every firing that falls due finish.
  void RunUntil(int64_t at) {
    while (clock_->Now() < kStart + seconds(at)) {
      // Single seconds matter: after one jump of 30 seconds a firing would run late and NextTick
      // would drop the ticks in between.
      clock_->Advance(seconds(1));
      // First the clock settles, then the firings it set off, so that a timer armed again is in
      // place before the next second. A failed assertion leaves only this helper, not the calling
      // test.
      ASSERT_TRUE(clock_->WaitIdle());
      ASSERT_TRUE(timers_->WaitIdle());
    }
  }

  // The order of these members matters: each is built from the ones above it and destroyed before
  // them.
  std::shared_ptr<store::cron::ManualClock> clock_ = std::make_shared<store::cron::ManualClock>(kStart);
  std::shared_ptr<util::WorkerPool> pool_ = std::make_shared<util::WorkerPool>(2);
  std::shared_ptr<TimerService> timers_ = std::make_shared<TimerService>(clock_, pool_);
  RecordingWork work_{*clock_};
  Supervisor supervisor_{timers_, work_};
  SupervisionInput input_;
};

TEST_F(SupervisorTest, NoDataFiringsFollowTheLastRefresh) {
  struct Case {
    const char* name;
    std::vector<int64_t> refreshes;  // seconds after the start
    int64_t until;
    std::vector<int64_t> fired;
  };
  // Refreshes at 3 and 7: the timer due at 10 finds 7 + 10 = 17 and moves there, then 27 follows.
  // A refresh at 14: the firing at 10 armed 20, which moves to 24, then 34.
  const Case cases[] = {
      {"silent: one per period, the first one period after the start", {}, 35, {10, 20, 30}},
      {"refreshed more often than the period never fires", {4, 8, 12, 16, 20, 24, 28}, 35, {}},
      {"silence after the last refresh: one period after it", {3, 7}, 30, {17, 27}},
      {"a refresh between firings restarts the countdown", {14}, 40, {10, 24, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("p:") + c.name;
    ASSERT_TRUE(supervisor_.Start(Kind::kNoData, key, "p", 10, input_));
    size_t next_refresh = 0;
    const TimePoint began = clock_->Now();
    // The cases share one clock and one work, so each is judged by its own firings, relative to
    // its own start.
    std::vector<int64_t> fired_before = work_.FiredAt();
    for (int64_t second = 1; second <= c.until; ++second) {
      // The second's firings finish before the refresh of that second is made, so a refresh cannot
      // affect a firing due at the same second.
      RunUntil(std::chrono::duration_cast<seconds>(began - kStart).count() + second);
      if (next_refresh < c.refreshes.size() && c.refreshes[next_refresh] == second) {
        EXPECT_TRUE(supervisor_.Refresh(key));
        ++next_refresh;
      }
    }
    std::vector<int64_t> fired = work_.FiredAt();
    fired.erase(fired.begin(), fired.begin() + static_cast<ptrdiff_t>(fired_before.size()));
    const int64_t offset = std::chrono::duration_cast<seconds>(began - kStart).count();
    for (int64_t& at : fired) at -= offset;
    EXPECT_EQ(fired, c.fired);
    work_.Queue({.end = true});
    // The next firing is at most one period of 10 away, so 11 seconds are enough for it to take
    // the queued end.
    RunUntil(std::chrono::duration_cast<seconds>(clock_->Now() - kStart).count() + 11);
    EXPECT_EQ(supervisor_.Find(Kind::kNoData, key), nullptr);
  }
}

TEST_F(SupervisorTest, ANewPeriodTakesEffectAfterTheFiringThatReadIt) {
  ASSERT_TRUE(supervisor_.Start(Kind::kNoData, "p:m1:d1:t1", "p", 60, input_));
  work_.Queue({.period_seconds = 120});  // the rule changed before the first firing
  RunUntil(400);
  // The firing at 60 still ran on the old period and returns 120, so the next is due at 60 + 120 =
  // 180, then 300; 420 lies past the end of the run. Later outcomes name no period, which keeps
  // 120.
  EXPECT_EQ(work_.FiredAt(), (std::vector<int64_t>{60, 180, 300}));
  EXPECT_EQ(supervisor_.Find(Kind::kNoData, "p:m1:d1:t1")->period_seconds, 120);
}

TEST_F(SupervisorTest, AnEndingRemovesTheKeySoTheNextStartBeginsAfresh) {
  ASSERT_TRUE(supervisor_.Start(Kind::kNoData, "p:k", "p", 5, input_));
  EXPECT_FALSE(supervisor_.Start(Kind::kNoData, "p:k", "p", 5, input_)) << "one supervision per key";
  work_.Queue({.end = true});
  RunUntil(5);
  EXPECT_EQ(supervisor_.Find(Kind::kNoData, "p:k"), nullptr);
  EXPECT_FALSE(supervisor_.Refresh("p:k")) << "a refresh after the end reaches nothing and does not fail";
  // Three more periods of 5 pass, in which a timer left armed would show up as a firing.
  RunUntil(20);
  EXPECT_EQ(work_.FiredAt(), (std::vector<int64_t>{5})) << "an ended supervision fires no more";
  // Succeeds only because the end took the key out of the map. The countdown starts at 20, so the
  // firing comes at 25.
  ASSERT_TRUE(supervisor_.Start(Kind::kNoData, "p:k", "p", 5, input_));
  RunUntil(25);
  EXPECT_EQ(work_.FiredAt(), (std::vector<int64_t>{5, 25}));
}

TEST_F(SupervisorTest, SameValueFiresOnlyAfterAPeriodWithoutChange) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> reports;  // second, change
    std::vector<int64_t> fired;
  };
  // A change at 5 makes the firing at 10 skip the work and arm 20. Changes at 2, 12 and 22 do the
  // same to 10, 20 and 30. Reports of 0 add no change, and without ownership a period with no
  // reports warns as well.
  const Case cases[] = {
      {"no reports: one warning per period", {}, {10, 20, 30}},
      {"only equal values: one per period", {{3, 0}, {13, 0}, {23, 0}}, {10, 20, 30}},
      {"a change skips that period's warning and restarts the period", {{5, 1}}, {20, 30}},
      {"alternating values never warn", {{2, 1}, {12, 1}, {22, 1}, {32, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("p:") + c.name;
    const int64_t offset = std::chrono::duration_cast<seconds>(clock_->Now() - kStart).count();
    const size_t fired_before = work_.FiredAt().size();
    ASSERT_TRUE(supervisor_.Start(Kind::kSameValue, key, "p", 10, input_));
    size_t next = 0;
    for (int64_t second = 1; second <= 35; ++second) {
      RunUntil(offset + second);
      if (next < c.reports.size() && c.reports[next].first == second) {
        supervisor_.Find(Kind::kSameValue, key)->Report(c.reports[next].second);
        ++next;
      }
    }
    std::vector<int64_t> fired = work_.FiredAt();
    fired.erase(fired.begin(), fired.begin() + static_cast<ptrdiff_t>(fired_before));
    for (int64_t& at : fired) at -= offset;
    EXPECT_EQ(fired, c.fired);
    // End it before the next case.
    work_.Queue({.end = true});
    // The alternating case needs this long: its change at 32 makes the firing at 40 skip the work,
    // so the queued end is taken at 50.
    RunUntil(offset + 60);
    EXPECT_EQ(supervisor_.Find(Kind::kSameValue, key), nullptr);
  }
}

}  // namespace
}  // namespace computed::supervise

namespace computed::supervise {
namespace {

// A supervision runs for months: it must not keep the handler's per-device
// copy of a tag alive when the model record it keeps holds the same tag.
TEST_F(SupervisorTest, KeepsTheModelsTagRatherThanTheHandlersCopy) {
  struct Case {
    const char* name;
    bool model_has_tag;
    bool device_redefines_tag;
    bool copy_kept;  // the supervision still holds the handler's copy
  };
  // The first case puts t1 in the model only, the second in both records, the third in neither;
  // only the first lets the supervision drop the copy.
  const Case cases[] = {
      {"the model's tag: shared with the model record", true, false, false},
      {"redefined by the device: the merged definition is kept", true, true, true},
      {"a tag neither record holds is kept as given", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<entity::TableFunctionSchemaStruct>(entity::TableFunctionSchemaStruct{.ID = "m1"});
    if (c.model_has_tag) {
      // The tag wanted is the second one, so it must be found by its ID and not by its place.
      model->Device.Tags = {entity::Tag{.ID = "other"}, entity::Tag{.ID = "t1", .Name = "model's"}};
    }
    auto device = std::make_shared<entity::TableFunctionDataSchemaStruct>();
    device->ID = "d1";
    if (c.device_redefines_tag) device->Settings.Device.Tags = {entity::Tag{.ID = "t1", .Name = "device's"}};
    auto copy = std::make_shared<entity::Tag>(entity::Tag{.ID = "t1", .Name = "handler's copy"});
    // Watches the copy without keeping it alive; moving it into the input below leaves the input
    // as its only owner.
    std::weak_ptr<entity::Tag> watched = copy;
    SupervisionInput input{model, device, std::move(copy)};
    // The clock stands still here and earlier supervisions keep running, so each case needs a key
    // of its own.
    const std::string key = "p:m1:d1:t1:" + std::to_string(++n);
    ASSERT_TRUE(supervisor_.Start(Kind::kNoData, key, "p", 10, input));
    // Drops the test's own reference. Otherwise the copy would live on in every case and the check
    // below would say nothing about the supervision.
    input = {};
    auto running = supervisor_.Find(Kind::kNoData, key);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(!watched.expired(), c.copy_kept);
    EXPECT_EQ(running->input.tag->ID, "t1");
    if (!c.copy_kept) {
      // Compares addresses: the kept pointer must lead into the model record itself, not to an
      // equal tag elsewhere.
      EXPECT_EQ(running->input.tag.get(), &model->Device.Tags[1]);
    }
  }
}

}  // namespace
}  // namespace computed::supervise

namespace computed::supervise {
namespace {

// Several instances: a supervision fires only while its partition is owned.
class ClusteredSupervisorTest : public SupervisorTest {
 protected:
  ClusteredSupervisorTest() {
    ownership_->SetHeld(kOwned, true);
    // The deadline is a steady_clock time, which the test's clock does not move; the largest value
    // keeps it out of reach.
    ownership_->SetDeadline(std::chrono::steady_clock::time_point::max());
  }
  // Runs before the base destructor, so this supervisor is stopped while the pool is still
  // running.
  ~ClusteredSupervisorTest() override { clustered_.Stop(); }

  static constexpr uint32_t kOwned = 1, kOther = 2;
  std::shared_ptr<cluster::Ownership> ownership_ = std::make_shared<cluster::Ownership>(4);
  // Leaves data_may_move at false, so a same-value supervision without reports would warn here
  // rather than end.
  Supervisor clustered_{timers_, work_, ownership_};
};

TEST_F(ClusteredSupervisorTest, AFiringOfAPartitionNotOwnedEndsWithoutReachingTheWork) {
  struct Case {
    const char* name;
    uint32_t started;
    std::optional<uint32_t> refreshed_through;  // at second 5
    bool fires;
  };
  // Ownership is checked at the firing, before refreshes are. Moved to another member at 5, a
  // supervision therefore ends at 10 although its countdown would run to 15; moved to an owned
  // one, it is armed again at 10 and fires at 15.
  const Case cases[] = {
      {"owned", kOwned, std::nullopt, true},
      {"another member's", kOther, std::nullopt, false},
      {"moved to an owned one by its data", kOther, kOwned, true},
      {"moved to another member's by its data", kOwned, kOther, false},
      {"no partition named by the data changes nothing", kOwned, cluster::kNoPartition, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("p:") + c.name;
    const int64_t offset = std::chrono::duration_cast<seconds>(clock_->Now() - kStart).count();
    const size_t fired_before = work_.FiredAt().size();
    ASSERT_TRUE(clustered_.Start(Kind::kNoData, key, "p", 10, input_, c.started));
    RunUntil(offset + 5);
    if (c.refreshed_through) {
      ASSERT_NE(clustered_.Refresh(key, *c.refreshed_through), nullptr);
    }
    // Late enough for a firing moved to 15, too early for the second one at 20 of a supervision
    // that was not refreshed.
    RunUntil(offset + 16);
    EXPECT_EQ(work_.FiredAt().size() - fired_before, c.fires ? 1u : 0u);
    EXPECT_EQ(clustered_.Find(Kind::kNoData, key) != nullptr, c.fires) << "a firing not owned ends it";
    // The others have ended already; an end queued for them would be taken by the next case's
    // first firing.
    if (c.fires) {
      work_.Queue({.end = true});
      RunUntil(offset + 30);
    }
  }
}

TEST_F(ClusteredSupervisorTest, AHandOverKeepsThePhaseAndTheNextOwnerResumesIt) {
  ownership_->SetHeld(kOther, true);  // kept while kOwned is handed over
  ASSERT_TRUE(clustered_.Start(Kind::kNoData, "p:nodata", "p", 10, input_, kOwned));
  ASSERT_TRUE(clustered_.Start(Kind::kSameValue, "p:same", "p", 10, input_, kOwned));
  ASSERT_TRUE(clustered_.Start(Kind::kNoData, "p:other", "p", 10, input_, kOther));
  RunUntil(4);
  clustered_.Refresh("p:nodata");
  clustered_.Find(Kind::kSameValue, "p:same")->Report(0);
  RunUntil(6);
  std::vector<SupervisionState> states = clustered_.HandOver([](uint32_t p) { return p == kOwned; });
  ASSERT_EQ(states.size(), 2u);
  // HandOver promises no order, so the states are sorted before they are checked by index.
  std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  EXPECT_EQ(states[0].key, "p:nodata");
  EXPECT_EQ(states[0].due, kStart + seconds(14)) << "the refresh at 4 moved it";
  EXPECT_EQ(states[1].key, "p:same");
  EXPECT_EQ(states[1].due, kStart + seconds(10));
  EXPECT_EQ(states[1].reports, 1);
  EXPECT_EQ(clustered_.Find(Kind::kNoData, "p:nodata"), nullptr);
  EXPECT_NE(clustered_.Find(Kind::kNoData, "p:other"), nullptr) << "another partition stays";

  // The next owner, on the same clock here.
  RecordingWork next_work{*clock_};
  // Shares the timer service with the first supervisor but has its own records and work, so the
  // same keys can run here.
  Supervisor next{timers_, next_work, ownership_};
  for (const SupervisionState& state : states) {
    ASSERT_TRUE(next.Resume(state.kind, state.key, state.project, state.period_seconds, state.input, state.partition,
                            state.due, state.changes, state.reports));
  }
  RunUntil(16);
  // The phase survives: two supervisions started afresh at 6 would both have fired at 16, which
  // this run still covers.
  EXPECT_EQ(next_work.FiredAt(), (std::vector<int64_t>{10, 14})) << "same value at 10, no data at 14";
  // The first supervisor's timers for the two keys handed over may still come due at 10, but Fire
  // finds the records ended and returns before the work.
  EXPECT_EQ(work_.FiredAt(), (std::vector<int64_t>{10})) << "only the partition kept fires on the first";
  // Stops the shared timer service too, so it must come after the last expected firing.
  next.Stop();
}

}  // namespace
}  // namespace computed::supervise
