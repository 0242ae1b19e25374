// The indexed rule lookups: the same answers as the walk over the list, and
// what a governing rule writes into the result.
#include "supervise/rule_index.h"

#include <gtest/gtest.h>

#include <random>

#include "json/reader.h"

namespace computed::supervise {
namespace {

std::vector<RuleDetailOutput> Rules(std::string_view json_text) {
  std::vector<RuleDetailOutput> rules;
  auto decoded = json::Unmarshal(json_text, rules);
  // The error is read only when the check fails, since gtest evaluates the streamed part on
  // failure alone.
  EXPECT_TRUE(decoded.ok()) << decoded.error().Text();
  return rules;
}

// What a lookup leaves in a fresh record, as text for comparison.
std::string Applied(const RuleSetting* setting, entity::GeneralTagTimeoutWarn record = {}) {
  // "none" means that no rule lists the key. A rule that writes nothing gives the JSON of the
  // record passed in, so the two cases stay distinct.
  if (setting == nullptr) return "none";
  if (auto applied = setting->ApplyTo(record); !applied) return "error: " + applied.error().Text();
  return json::Marshal(record).value_or("?");
}

TEST(RuleIndexTest, AnswersAsTheWalkOverTheList) {
  // Rules over few models, devices and tags, so that many rules list the
  // same keys; a third of them without settings.
  std::mt19937 random(7);
  // Gives an id number from 0 to n - 1. The generator's seed is fixed, so each run builds the same
  // list.
  auto pick = [&](int n) { return std::to_string(random() % n); };
  std::vector<RuleDetailOutput> rules;
  for (int i = 0; i < 300; ++i) {
    RuleDetailOutput rule;
    rule.ID = "r" + std::to_string(i);
    rule.ApplyRange.Type = random() % 2 ? "table" : "tableData";
    if (i % 3 != 0) {
      // The interval i + 1 is above zero and differs from rule to rule, as does the level, so the
      // compared text shows which rule answered.
      rule.Settings = json::MakeObject(
          {{"timeoutWarn", json::MakeObject({{"warnInterval", i + 1}, {"level", "l" + std::to_string(i)}})}});
    }
    // 300 rules with 5 entries make 1500 entries over at most 72 device-level keys (3 * 4 * 6) and
    // 18 model-level keys (3 * 6), so the first-rule order is really put to the test.
    for (int e = 0; e < 5; ++e) {
      RuleTag entry;
      entry.Table.ID = "m" + pick(3);
      // Drawn apart from Table.ID, so that an index reading the model from the wrong place would
      // give different answers.
      entry.Data.Table.ID = "m" + pick(3);
      entry.Data.ID = "d" + pick(4);
      entry.ID = "t" + pick(6);
      rule.ApplyRange.RuleTag.push_back(entry);
    }
    rules.push_back(rule);
  }
  const RuleIndex index(rules, kTimeoutSettingsKey);
  int governed = 0;
  // Each loop runs one past the ids in use (m3, t6, d4), which covers keys that no rule lists.
  for (int m = 0; m < 4; ++m) {
    for (int t = 0; t < 7; ++t) {
      const std::string model = "m" + std::to_string(m), tag = "t" + std::to_string(t);
      auto walked = WalkRules(rules, "table", model, nullptr, tag);
      // Decoded afresh from the rule the walk found, so the expected text owes nothing to the
      // index. It stays empty when the walk finds none.
      std::optional<RuleSetting> expected;
      if (walked) expected.emplace(rules[*walked], kTimeoutSettingsKey);
      EXPECT_EQ(Applied(index.ModelLevel(model, tag)), Applied(expected ? &*expected : nullptr)) << model << tag;
      for (int d = 0; d < 5; ++d) {
        const json::Value device("d" + std::to_string(d));
        auto walked_device = WalkRules(rules, "tableData", model, &device, tag);
        std::optional<RuleSetting> expected_device;
        if (walked_device) expected_device.emplace(rules[*walked_device], kTimeoutSettingsKey);
        EXPECT_EQ(Applied(index.DeviceLevel(model, device, tag)),
                  Applied(expected_device ? &*expected_device : nullptr));
        // Counts the device-level matches, at most 72 of the 140 combinations tried; the check at
        // the end keeps the test from passing on misses alone.
        governed += walked_device.has_value();
        // Both lookups at once: the device-level setting, then the
        // model-level one when no period resulted.
        entity::GeneralTagTimeoutWarn record;
        if (expected_device) {
          ASSERT_TRUE(expected_device->ApplyTo(record).ok());
        }
        // The model-level setting goes over the same record, not a fresh one, so keys it lacks
        // keep their device-level values.
        if (!entity::IsPresent(record) && expected) {
          ASSERT_TRUE(expected->ApplyTo(record).ok());
        }
        const GoverningSetting& governing = index.Governing(model, device, tag);
        EXPECT_FALSE(governing.error.has_value());
        // A record without a period must show up as a null rule, even if other keys were written;
        // both sides then read "none".
        EXPECT_EQ(governing.rule ? json::Marshal(*governing.rule).value() : "none",
                  entity::IsPresent(record) ? json::Marshal(record).value() : "none");
      }
    }
  }
  EXPECT_GT(governed, 20) << "the lists must exercise matches";
}

TEST(RuleIndexTest, WhatTheGoverningRuleGives) {
  struct Case {
    const char* name;
    std::string rules;
    const char* device_id;  // nullptr: a number
    // The exact JSON expected, or a keyword: "none" for no rule, "untouched" for a rule that
    // writes nothing, "error" for a setting that fails to decode.
    std::string device_level;
  };
  // A fragment that each case closes with its own braces. All rules list the same device, model
  // and tag, so only range type, settings and order decide the outcome.
  const std::string kEntry = R"("tags":[{"tableData":{"id":"d1","table":{"id":"m1"}},"id":"t1"}])";
  const Case cases[] = {
      {"the first listing rule governs even without settings, so none does",
       R"([{"id":"a","range":{"type":"tableData",)" + kEntry + R"(}},
           {"id":"b","settings":{"timeoutWarn":{"warnInterval":60}},"range":{"type":"tableData",)" + kEntry + "}}]",
       "d1", "untouched"},
      {"a rule of the other range type is skipped",
       R"([{"id":"a","settings":{"timeoutWarn":{"warnInterval":5}},"range":{"type":"table",)" + kEntry + R"(}},
           {"id":"b","settings":{"timeoutWarn":{"warnInterval":60,"level":"high"}},"range":{"type":"tableData",)" +
           kEntry + "}}]",
       "d1", R"({"ruleid":"b","level":"high","warnType":null,"description":"","warnInterval":60,"isGlobal":null})"},
      {"settings without the kind's key leave the record untouched",
       R"([{"id":"a","settings":{"sameValueWarn":{"warnInterval":5}},"range":{"type":"tableData",)" + kEntry + "}}]",
       "d1", "untouched"},
      {"keys without a period give a record without a period",
       R"([{"id":"a","settings":{"timeoutWarn":{"level":"low"}},"range":{"type":"tableData",)" + kEntry + "}}]", "d1",
       R"({"ruleid":"a","level":"low","warnType":null,"description":"","warnInterval":null,"isGlobal":null})"},
      {"a device id that is not a text matches no device-level entry",
       R"([{"id":"a","settings":{"timeoutWarn":{"warnInterval":5}},"range":{"type":"tableData",)" + kEntry + "}}]",
       nullptr, "none"},
      {"a setting of the wrong type is an error, not a crash",
       R"([{"id":"a","settings":{"timeoutWarn":{"warnInterval":5,"level":7}},"range":{"type":"tableData",)" + kEntry +
           "}}]",
       "d1", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleIndex index(Rules(c.rules), kTimeoutSettingsKey);
    // A null device_id in the case becomes the number 1, which DeviceLevel must refuse before it
    // builds a key.
    const json::Value device = c.device_id ? json::Value(c.device_id) : json::Value(1.0);
    const RuleSetting* found = index.DeviceLevel("m1", device, "t1");
    const std::string applied = Applied(found);
    if (c.device_level == "untouched") {
      // The pointer is checked first because a missing rule would be a different outcome from a
      // rule that leaves the record at its defaults.
      ASSERT_NE(found, nullptr) << "the rule governs";
      EXPECT_EQ(applied, json::Marshal(entity::GeneralTagTimeoutWarn{}).value());
    } else if (c.device_level == "error") {
      // Only the prefix is compared, so the decoder's wording may change without breaking the
      // case.
      EXPECT_TRUE(applied.starts_with("error: ")) << applied;
    } else {
      EXPECT_EQ(applied, c.device_level);
    }
  }
}

// The device-level rule writes its id, "high" and "x"; the model-level one then writes only its id
// and interval, because its null level sets no bit and it has no description.
TEST(RuleIndexTest, AModelLevelRuleFillsWhatTheDeviceLevelRuleLeft) {
  const RuleIndex index(Rules(R"([
      {"id":"dev","settings":{"timeoutWarn":{"level":"high","description":"x"}},
       "range":{"type":"tableData","tags":[{"tableData":{"id":"d1","table":{"id":"m1"}},"id":"t1"}]}},
      {"id":"mod","settings":{"timeoutWarn":{"warnInterval":30,"level":null}},
       "range":{"type":"table","tags":[{"table":{"id":"m1"},"id":"t1"}]}}])"),
                        kTimeoutSettingsKey);
  entity::GeneralTagTimeoutWarn record;
  // The order matters: applied last, the device-level rule would put its own id back.
  ASSERT_TRUE(index.DeviceLevel("m1", json::Value("d1"), "t1")->ApplyTo(record).ok());
  ASSERT_TRUE(index.ModelLevel("m1", "t1")->ApplyTo(record).ok());
  EXPECT_EQ(record.RuleID, "mod");
  EXPECT_EQ(record.Level, "high") << "a null text keeps what the device-level rule gave";
  EXPECT_EQ(record.Description, "x");
  EXPECT_EQ(record.WarnInterval, json::Value(30.0));
}

}  // namespace
}  // namespace computed::supervise
