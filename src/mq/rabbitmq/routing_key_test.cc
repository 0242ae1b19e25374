/*
 * Checks joining and splitting through tables of cases, with the key printed on a failure; the two
 * functions are tested apart, not as a round trip.
 */
#include "mq/rabbitmq/routing_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace computed::mq::rabbitmq {
namespace {

using ::testing::ElementsAreArray;

TEST(RoutingKeyTest, JoinsPartsWithDots) {
  struct Case {
    std::vector<std::string> parts;
    std::string key;
  };
  // An empty list joins to an empty key, just as a single empty part would, so joining cannot
  // always be reversed.
  const Case cases[] = {
      {{"data", "p1", "t1", "d1"}, "data.p1.t1.d1"},
      {{"data", "#"}, "data.#"},
      {{"data"}, "data"},
      {{}, ""},
      {{"a", "", "b"}, "a..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinRoutingKey(c.parts), c.key) << c.key;
}

TEST(RoutingKeyTest, SplitsIntoAtMostLimitParts) {
  struct Case {
    std::string key;
    int limit;
    std::vector<std::string> parts;
  };
  // With limit 4, three cuts leave "d1.x" whole. A trailing dot gives an empty last part.
  const Case cases[] = {
      {"data.p1.t1.d1", 4, {"data", "p1", "t1", "d1"}},
      {"data.p1.t1.d1.x", 4, {"data", "p1", "t1", "d1.x"}},
      {"data.p1.t1.d1", 10, {"data", "p1", "t1", "d1"}},
      {"data.p1.t1.d1", 1, {"data.p1.t1.d1"}},
      {"data.p1.t1.d1", 0, {}},
      {"data.p1.t1.d1", -1, {"data", "p1", "t1", "d1"}},
      {"a..b.", -1, {"a", "", "b", ""}},
      {"", 3, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SplitRoutingKey(c.key, c.limit), ElementsAreArray(c.parts)) << c.key << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace computed::mq::rabbitmq
