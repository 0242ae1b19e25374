// Rules kept by text give the answers of reading the text each time, within
// the bound of the memo.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "expr/jsonlogic/first_value.h"
#include "expr/jsonlogic/rule_memo.h"
#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::ParseOrDie;
using check::ShowOutcome;

// What reading the rule text afresh and evaluating it gives.
std::string Afresh(const std::string& rule_text, const json::Value& data) {
  auto rule = ReadFirstValue(rule_text);
  if (!rule) return "unreadable: " + rule.error().Text();
  return ShowOutcome(Evaluate(*rule, data));
}

std::string ViaMemo(RuleMemo& memo, const std::string& rule_text, const json::Value& data) {
  auto rule = memo.Get(rule_text);
  if (!rule) return "unreadable: " + rule.error().Text();
  return ShowOutcome(rule->Evaluate(data));
}

// The i-th of many different rule texts, some of which abort.
std::string RuleText(int i) {
  if (i % 5 == 4) return R"({"+": [{"var": "flag"}, )" + std::to_string(i) + "]}";
  return R"({"if": [{">": [{"var": "x"}, )" + std::to_string(i) + R"(]}, "above", {"cat": ["at most ", )" +
         std::to_string(i) + "]}]}";
}

TEST(RuleMemoTest, SameTextSameAnswer) {
  RuleMemo memo;
  const json::Value data = ParseOrDie(R"({"x": 3, "flag": true})");
  const std::string texts[] = {
      RuleText(1), RuleText(4), "5", "{}", R"({"var": "x"} trailing)", R"({"var": )", "",
  };
  for (const std::string& text : texts) {
    std::string expected = Afresh(text, data);
    EXPECT_EQ(ViaMemo(memo, text, data), expected) << text;
    EXPECT_EQ(ViaMemo(memo, text, data), expected) << text << ", the second time";
  }
  // The readable texts are kept, once each; the unreadable ones not at all.
  EXPECT_EQ(memo.size(), 5u);
}

TEST(RuleMemoTest, MoreTextsThanItHolds) {
  RuleMemo memo(8);
  const json::Value data = ParseOrDie(R"({"x": 20, "flag": true})");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::string text = RuleText(i);
      EXPECT_EQ(ViaMemo(memo, text, data), Afresh(text, data)) << text;
      EXPECT_LE(memo.size(), 8u);
    }
  }
}

TEST(RuleMemoTest, SharedByThreads) {
  RuleMemo memo(16);
  const json::Value data = ParseOrDie(R"({"x": 10, "flag": false})");
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(Afresh(RuleText(i), data));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        int k = (i * (t + 1)) % 40;
        if (ViaMemo(memo, RuleText(k), data) != expected[static_cast<size_t>(k)]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace computed::expr::jsonlogic
