/*
 * Checks the endpoint parser and the prefix bound through tables of inputs and expected results,
 * with each input printed when its case fails.
 */
#include "store/etcd/endpoint.h"

#include <gtest/gtest.h>

namespace computed::store::etcd {
namespace {

TEST(GrpcTargetTest, AcceptsPlainAndHttpEndpoints) {
  struct Case {
    std::string endpoint;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:2379", "127.0.0.1:2379"},
                                         {"http://127.0.0.1:2379", "127.0.0.1:2379"},
                                         {"http://etcd.local:2379/", "etcd.local:2379"}}) {
    auto target = GrpcTarget(c.endpoint);
    ASSERT_TRUE(target.ok()) << c.endpoint << ": " << target.error().Text();
    EXPECT_EQ(*target, c.target) << c.endpoint;
  }
}

TEST(GrpcTargetTest, RefusesOtherSchemesAndEmptyAddresses) {
  for (std::string endpoint : {"https://127.0.0.1:2379", "unix://etcd.sock", "", "http://"}) {
    auto target = GrpcTarget(endpoint);
    ASSERT_FALSE(target.ok()) << endpoint;
    EXPECT_NE(target.error().Text().find("etcd endpoint"), std::string::npos) << target.error().Text();
  }
}

TEST(PrefixEndTest, IncrementsTheLastByteThatCanBeIncremented) {
  struct Case {
    std::string prefix;
    std::string end;
  };
  // "/" is 0x2f, so its successor is "0" (0x30). The one-byte results are built with a count
  // because a "\0" literal would convert to an empty string.
  for (const auto& c : std::vector<Case>{{"/config/", "/config0"},
                                         {"a", "b"},
                                         {std::string("a\xff", 2), "b"},
                                         {std::string("\xff\xff", 2), std::string(1, '\0')},
                                         {"", std::string(1, '\0')}}) {
    EXPECT_EQ(PrefixEnd(c.prefix), c.end) << c.prefix;
  }
}

}  // namespace
}  // namespace computed::store::etcd
