// What the data handler's calls do to the supervisions, before any firing:
// which start, with which period, and what a same-value report says.
#include "supervise/task.h"

#include <gtest/gtest.h>

namespace computed::supervise {
namespace {

using std::chrono::seconds;

// A fresh Task per test, with no broker, Redis client or platform members set, because these tests
// go no further than the two handle calls and the supervisor's state. No Ownership is given
// either, so the Task counts as not clustered and supervises every partition.
class TaskHandleTest : public ::testing::Test {
 protected:
  TaskHandleTest() {
    TaskDeps deps;
    // The pointer is shared rather than given away, so a value a test stores in values_ later is
    // what the Task reads as the latest one.
    deps.caches.tag_values = values_;
    // Periods and due times follow this clock, which no test moves on, so even the shortest period
    // used here does not elapse during a test.
    deps.clock = std::make_shared<store::cron::ManualClock>(TimePoint(seconds(1'800'000'000)));
    deps.workers = 1;
    task_ = std::make_unique<Task>(std::move(deps));
    auto model = std::make_shared<entity::TableFunctionSchemaStruct>();
    model->ID = "m1";
    auto device = std::make_shared<entity::TableFunctionDataSchemaStruct>();
    device->ID = "d1";
    input_ = {model, device, std::make_shared<entity::Tag>(entity::Tag{.ID = "t1"})};
  }

  static entity::GeneralTagTimeoutWarn Rule(json::Value interval) {
    entity::GeneralTagTimeoutWarn rule;
    rule.WarnInterval = std::move(interval);
    return rule;
  }

  // Declared before task_ and initialised here, so the cache already exists when the constructor
  // body passes it on.
  std::shared_ptr<cache::TagValCache> values_ = std::make_shared<cache::TagValCache>();
  std::unique_ptr<Task> task_;
  SupervisionInput input_;
};

// Both kinds of supervision get the same interval, which shows that they share one conversion:
// 90.7 starts a period of 90, while 0.9 drops to 0 and starts nothing.
TEST_F(TaskHandleTest, ThePeriodIsTheWholeSecondsOfTheRulesInterval) {
  struct Case {
    const char* name;
    json::Value interval;
    std::optional<int64_t> period;  // none: no supervision starts
  };
  // The upper bound is 100 years of 366 days: 36,600 × 86,400 = 3,162,240,000 seconds. It and the
  // next whole second are both exact as doubles, so the two cases meet precisely at the limit.
  const Case cases[] = {
      {"a fraction is dropped", json::Value(90.7), 90},
      {"whole seconds", json::Value(60.0), 60},
      {"a text is no number", json::Value("60"), std::nullopt},
      {"less than one whole second starts nothing", json::Value(0.9), std::nullopt},
      {"a negative period starts nothing", json::Value(-5.0), std::nullopt},
      {"a century is the longest period", json::Value(3'162'240'000.0), 3'162'240'000},
      {"longer than a timer reaches starts nothing", json::Value(3'162'240'001.0), std::nullopt},
      {"beyond a 64-bit count starts nothing", json::Value(1e300), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisionInput input = input_;
    // A new tag id gives each case its own key. With a shared one, later cases would find the
    // supervision of 90 seconds that the first case started.
    input.tag = std::make_shared<entity::Tag>(entity::Tag{.ID = "t" + std::to_string(++n)});
    task_->timeoutWarnHandle("p", {}, Rule(c.interval), input);
    task_->sameValueWarnHandle("p", {}, Rule(c.interval), input);
    // The two kinds run under the same key text, so a lookup needs the kind as well.
    for (Kind kind : {Kind::kNoData, Kind::kSameValue}) {
      auto running = task_->supervisor().Find(kind, SupervisionKey("p", input));
      if (!c.period) {
        EXPECT_EQ(running, nullptr);
        continue;
      }
      ASSERT_NE(running, nullptr);
      EXPECT_EQ(running->period_seconds, *c.period);
    }
  }
}

TEST_F(TaskHandleTest, ASameValueReportComparesWithTheLatestStoredValue) {
  struct Case {
    const char* name;
    std::optional<json::Value> stored;    // none: no latest value
    std::optional<json::Value> received;  // none: the message lacks the tag
    std::optional<int64_t> changes;       // none: nothing reported
  };
  // Type matters as well as value: 1.0 matches the integer 1, but neither the text "1" nor a bool.
  const Case cases[] = {
      {"an equal number is the same", 1.0, json::Value(1.0), 0},
      {"1.0 and 1 are the same", 1.0, json::Value(int64_t{1}), 0},
      {"a different number is a change", 1.0, json::Value(2.0), 1},
      {"a numeric text after a number is a change", 1.0, json::Value("1"), 1},
      {"a number after a numeric text is a change", json::Value("1"), json::Value(1.0), 1},
      {"an equal text is the same", json::Value("on"), json::Value("on"), 0},
      {"a different text is a change", json::Value("on"), json::Value("off"), 1},
      {"an equal bool is the same", json::Value(false), json::Value(false), 0},
      {"a different bool is a change", json::Value(false), json::Value(true), 1},
      {"a bool after a number is a change", 1.0, json::Value(true), 1},
      {"a message without the tag reports nothing", 1.0, std::nullopt, std::nullopt},
      {"a null value reports nothing", 1.0, json::Value(), std::nullopt},
      {"no latest value counts as the same", std::nullopt, json::Value(5.0), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tag of its own per case, so that each starts its own supervision.
    SupervisionInput input = input_;
    input.tag = std::make_shared<entity::Tag>(entity::Tag{.ID = "t" + std::to_string(++n)});
    // Stored before the handler runs, since that is what the message is compared with. This cache
    // key joins model, device and tag with "|", unlike the supervision key with its ":".
    if (c.stored) values_->Store("p", "m1|d1|" + input.tag->ID, *c.stored);
    json::Object fields;
    // Without a received value the field stays absent, which is a different input from the case
    // where it is present but null.
    if (c.received) fields[input.tag->ID] = *c.received;
    task_->sameValueWarnHandle("p", fields, Rule(json::Value(10.0)), input);  // starts, reports nothing
    auto running = task_->supervisor().Find(Kind::kSameValue, SupervisionKey("p", input));
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->Changes(), 0);
    running->Report(-1);  // a marker: a report moves it back to 0 or on to 1
    task_->sameValueWarnHandle("p", fields, Rule(json::Value(10.0)), input);
    EXPECT_EQ(running->Changes(), c.changes ? *c.changes - 1 : -1);
  }
}

// The literal key also pins the format of SupervisionKey: project, model, device and tag, joined
// with ":".
TEST_F(TaskHandleTest, DataRefreshTheRunningNoDataSupervision) {
  task_->timeoutWarnHandle("p", {}, Rule(json::Value(10.0)), input_);
  auto running = task_->supervisor().Find(Kind::kNoData, "p:m1:d1:t1");
  ASSERT_NE(running, nullptr);
  // The interval differs from the first call's on purpose: a supervision started anew would show
  // 30 instead of 10.
  task_->timeoutWarnHandle("p", {}, Rule(json::Value(30.0)), input_);
  EXPECT_EQ(task_->supervisor().Find(Kind::kNoData, "p:m1:d1:t1"), running) << "refreshed, not started again";
  EXPECT_EQ(running->period_seconds, 10) << "the period changes at a firing, not on data";
}

}  // namespace
}  // namespace computed::supervise
