/*
 * Checks how the path of a result grows by one field per step and when it closes into a loop, then
 * how recorded outputs are matched, taken and dropped, and how often a device may log. The guard
 * tests hand in a ManualClock and move it with Advance, so periods of a minute pass without
 * waiting. An output is recorded first and taken later under the same device string and the same
 * identity text.
 */
#include "pipeline/loop_guard.h"

#include <gtest/gtest.h>

namespace computed::pipeline {
namespace {

using std::chrono::seconds;

TEST(LoopGuardTest, PathsOfChainsAndLoops) {
  struct Case {
    std::string name;
    std::optional<TriggerPath> field_path;  // none: the field is not a returning result
    std::string field, tag;
    TriggerPath want_path;
    bool feeds_on_itself;
  };
  const Case cases[] = {
      {"driver field", std::nullopt, "t1", "a", {}, false},
      {"second level of a chain", TriggerPath{}, "a", "b", {"a"}, false},
      {"third level of a chain", TriggerPath{"a"}, "b", "c", {"a", "b"}, false},
      {"a tag computed from its own result", TriggerPath{}, "a", "a", {"a"}, true},
      {"two tags feeding each other", TriggerPath{"a"}, "b", "a", {"a", "b"}, true},
      {"a longer loop", TriggerPath{"a", "b"}, "c", "b", {"a", "b", "c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Null and an empty path mean different things, hence the optional: null leaves the result
    // empty, while an empty path with field "a" becomes {"a"}.
    TriggerPath path = ExtendPath(c.field_path ? &*c.field_path : nullptr, c.field);
    EXPECT_EQ(path, c.want_path);
    // The tag may sit anywhere in the path, not just at its start: "b" within {"a", "b", "c"}
    // already counts as a loop.
    EXPECT_EQ(FeedsOnItself(path, c.tag), c.feeds_on_itself);
  }
  EXPECT_EQ(DescribeLoop({"a", "b"}, "a"), "a -> b -> a");
}

TEST(LoopGuardTest, RecordedOutputsAreTakenOnceByDeviceAndIdentity) {
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'700'000'000)));
  LoopGuard guard({}, clock);
  const std::string identity = OutputIdentity(5, json::MakeObject({{"a", 1.5}}));
  EXPECT_EQ(identity, R"(5 {"a":1.5})");
  guard.Record("p/m/d1", identity, ResultPaths{{"a", {"x"}}});
  // The two takes that miss must leave the record in place, since the matching take after them
  // still has to find it.
  EXPECT_EQ(guard.Take("p/m/d2", identity), std::nullopt) << "another device";
  EXPECT_EQ(guard.Take("p/m/d1", OutputIdentity(6, json::MakeObject({{"a", 1.5}}))), std::nullopt) << "another time";
  EXPECT_EQ(guard.Take("p/m/d1", identity), (ResultPaths{{"a", {"x"}}}));
  EXPECT_EQ(guard.Take("p/m/d1", identity), std::nullopt) << "taken once";
}

TEST(LoopGuardTest, LogsOncePerDeviceAndPeriod) {
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'700'000'000)));
  LoopGuard guard({.log_period = seconds(60)}, clock);
  EXPECT_TRUE(guard.ShouldLog("d1"));
  EXPECT_FALSE(guard.ShouldLog("d1"));
  EXPECT_TRUE(guard.ShouldLog("d2"));
  clock->Advance(seconds(59));
  EXPECT_FALSE(guard.ShouldLog("d1"));
  // 59 + 1 seconds make exactly the period of 60, at which logging is allowed again. The refusal
  // at 59 did not restart the period.
  clock->Advance(seconds(1));
  EXPECT_TRUE(guard.ShouldLog("d1"));
  EXPECT_FALSE(guard.ShouldLog("d1"));
}

TEST(LoopGuardTest, OutputsThatNeverCameBackAreForgotten) {
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'700'000'000)));
  LoopGuard guard({.keep = seconds(60)}, clock);
  // Enough entries on one device to reach the pruning of its shard.
  for (int i = 0; i < 300; ++i) guard.Record("d1", OutputIdentity(i, {}), {});
  // One second past `keep`. Entry 0 is then too old, while entry 1000, recorded after the advance,
  // must survive.
  clock->Advance(seconds(61));
  guard.Record("d1", OutputIdentity(1000, {}), {});
  EXPECT_EQ(guard.Take("d1", OutputIdentity(0, {})), std::nullopt) << "expired and pruned";
  EXPECT_TRUE(guard.Take("d1", OutputIdentity(1000, {})).has_value());
}

}  // namespace
}  // namespace computed::pipeline
