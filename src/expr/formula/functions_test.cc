/*
 * Checks the table of built-in functions and the random generator. The table test walks the
 * registered names and looks each one up, so order, lookup and arity must agree with one list. The
 * generator test draws from several threads at once, then once through the parser.
 */
#include "expr/formula/functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "expr/formula/parser.h"

namespace computed::expr::formula {
namespace {

TEST(FunctionsTest, TableInRegistrationOrderWithArities) {
  const std::vector<std::pair<std::string, int>> want = {
      {"abs", 1},  {"ceil", 1}, {"floor", 1}, {"sin", 1}, {"cos", 1},  {"tan", 1}, {"asin", 1},
      {"acos", 1}, {"atan", 1}, {"ln", 1},    {"log", 1}, {"logn", 2}, {"max", 2}, {"min", 2},
      {"sqrt", 1}, {"rand", 0}, {"fact", 1},  {"gcd", 2}, {"list", 0},
  };
  ASSERT_EQ(FunctionNames().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(FunctionNames()[i], want[i].first);
    const Function* function = FindFunction(want[i].first);
    ASSERT_NE(function, nullptr) << want[i].first;
    EXPECT_EQ(function->arity, want[i].second) << want[i].first;
  }
  // Lookup is case-sensitive, and a name that is not in the table gives null.
  EXPECT_EQ(FindFunction("Abs"), nullptr);
  EXPECT_EQ(FindFunction("pi"), nullptr);
}

// rand() draws doubles k / 2^53 from [0, 1) and may be called from many
// threads at once.
TEST(FunctionsTest, RandIsUniformInUnitIntervalFromAnyThread) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  std::vector<std::vector<double>> draws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own inner vector, so the test needs no lock; `t` is copied
    // because the loop changes it.
    threads.emplace_back([&draws, t] {
      for (int i = 0; i < kDraws; ++i) draws[t].push_back(Rand());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<double> distinct;
  double sum = 0;
  for (const auto& list : draws) {
    for (double value : list) {
      ASSERT_GE(value, 0.0);
      ASSERT_LT(value, 1.0);
      // Scaling by 2^53 loses nothing, so a whole result proves a multiple of 2^-53.
      EXPECT_EQ(std::ldexp(value, 53), std::floor(std::ldexp(value, 53)));
      distinct.insert(value);
      sum += value;
    }
  }
  // 8000 * 99 / 100 asks for more than 7920 distinct values; four threads repeating one sequence
  // would give at most 2000.
  EXPECT_GT(distinct.size(), kThreads * kDraws * 99 / 100);
  // The mean of 8000 uniform draws is 0.5 within a few standard errors (0.0032).
  EXPECT_NEAR(sum / (kThreads * kDraws), 0.5, 0.02);

  Parser parser;
  auto value = parser.Run("rand()");
  ASSERT_TRUE(value.ok());
  EXPECT_GE(**value, 0);
  EXPECT_LT(**value, 1);
}

}  // namespace
}  // namespace computed::expr::formula
