/*
 * Checks the fault table by itself: which fault wins, how `times` runs out, how projects are kept
 * apart and which payloads are refused. Each test has its own table, and a Take that returns
 * nothing shows that no fault applies.
 */
#include "platform-sim/faults.h"

#include <gtest/gtest.h>

namespace computed::platform_sim {
namespace {

constexpr std::string_view kGet = "/core.TableSchemaService/Get";

TEST(FaultTableTest, ExactMethodWinsOverEveryCall) {
  FaultTable faults;
  // The general fault is set first, so the exact one below cannot win merely by its position in
  // the list.
  ASSERT_TRUE(faults.Set(R"({"method": "*", "grpcCode": 14})").ok());
  ASSERT_TRUE(faults.Set(R"({"method": "/core.TableSchemaService/Get", "refuse": {"code": 5, "info": "no"}})").ok());
  auto fault = faults.Take(kGet, "p1");
  ASSERT_TRUE(fault);
  ASSERT_TRUE(fault->refuse);
  EXPECT_EQ(fault->refuse->code, 5);
  EXPECT_EQ(fault->refuse->info, "no");
  auto other = faults.Take("/core.UserService/Get", "p1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->grpcCode, 14);
  EXPECT_FALSE(other->refuse);
  faults.Clear();
  EXPECT_FALSE(faults.Take(kGet, "p1"));
}

TEST(FaultTableTest, TimesCountsCallsAndZeroLastsUntilCleared) {
  FaultTable faults;
  // With times 2, two calls get the fault and the third finds it gone.
  ASSERT_TRUE(faults.Set(R"({"method": "/core.TableSchemaService/Get", "delayMs": 10, "times": 2})").ok());
  EXPECT_TRUE(faults.Take(kGet, "p1"));
  EXPECT_TRUE(faults.Take(kGet, "p1"));
  EXPECT_FALSE(faults.Take(kGet, "p1"));

  ASSERT_TRUE(faults.Set(R"({"method": "*", "grpcCode": 4})").ok());
  // No times given means 0, so repeated calls do not wear the fault out.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(faults.Take(kGet, "p1"));
  // Setting the same method again replaces its fault.
  ASSERT_TRUE(faults.Set(R"({"method": "*", "grpcCode": 8, "times": 1})").ok());
  // Had the old fault with code 4 remained beside the new one, the Take after this would still
  // find it.
  EXPECT_EQ(faults.Take(kGet, "p1")->grpcCode, 8);
  EXPECT_FALSE(faults.Take(kGet, "p1"));
}

TEST(FaultTableTest, AProjectFaultTouchesThatProjectOnly) {
  FaultTable faults;
  ASSERT_TRUE(faults.Set(R"({"method": "*", "project": "slow", "delayMs": 500})").ok());
  // This fault lasts for one call. It is still there for p1 only because the call from "slow" took
  // that project's own fault and did not count against this one.
  ASSERT_TRUE(faults.Set(R"({"method": "*", "grpcCode": 14, "times": 1})").ok());
  auto slow = faults.Take(kGet, "slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->delayMs, 500) << "the project's own fault, not the one for every project";
  EXPECT_EQ(faults.Take(kGet, "p1")->grpcCode, 14);
  EXPECT_FALSE(faults.Take(kGet, "p1")) << "p1 has no fault of its own";
  EXPECT_TRUE(faults.Take(kGet, "slow"));
}

TEST(FaultTableTest, MalformedFaultsAreRefused) {
  FaultTable faults;
  // In order: broken JSON, a missing method, a status just past 16, a negative delay and a count
  // of the wrong type.
  for (const char* json : {"{", R"({"grpcCode": 14})", R"({"method": "*", "grpcCode": 17})",
                           R"({"method": "*", "delayMs": -1})", R"({"method": "*", "times": "x"})"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(faults.Set(json).ok());
  }
  // None of the refused payloads may have been stored, not even those whose method was valid.
  EXPECT_FALSE(faults.Take(kGet, "p1"));
}

}  // namespace
}  // namespace computed::platform_sim
