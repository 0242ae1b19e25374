/*
 * Checks topic splitting and joining, the defaults and overrides that ResolveOptions applies to a
 * configuration, and the layout of object ids. The first two work through tables whose rows pair
 * an input with its expected result, and the failing row's input is streamed into the message. The
 * id tests rely on the process-wide counter, so they look at how ids relate to each other and to
 * the clock, not at fixed values.
 */
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mq/mqtt/mqtt_transport.h"
#include "mq/mqtt/object_id.h"
#include "mq/mqtt/topic.h"

namespace computed::mq::mqtt {
namespace {

TEST(TopicTest, SplitKeepsTheRestInTheLastPart) {
  struct Case {
    std::string topic;
    int limit;
    std::vector<std::string> parts;
  };
  // A limit of 3 allows two cuts: "/a//b/" gives "" and "a", and the rest "/b/" stays whole. An
  // empty topic still yields one empty part unless the limit is 0.
  const Case cases[] = {
      {"data/p1/t1/d1", 4, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1/x", 4, {"data", "p1", "t1", "d1/x"}},
      {"data/p1/t1/d1/x/y", 4, {"data", "p1", "t1", "d1/x/y"}},
      {"data/p1", 4, {"data", "p1"}},
      {"data/p1/t1/d1", 1, {"data/p1/t1/d1"}},
      {"data/p1/t1/d1", 0, {}},
      {"data/p1/t1/d1", -1, {"data", "p1", "t1", "d1"}},
      {"/a//b/", -1, {"", "a", "", "b", ""}},
      {"/a//b/", 3, {"", "a", "/b/"}},
      {"", 2, {""}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, c.limit), c.parts) << c.topic << " limit " << c.limit;
  }
  EXPECT_EQ(JoinTopic({"data", "#"}), "data/#");
  EXPECT_EQ(JoinTopic({"data"}), "data");
  EXPECT_EQ(JoinTopic({}), "");
}

TEST(OptionsTest, ZeroValuesAndProtocolLevels) {
  struct Case {
    uint64_t keep_alive, connect_timeout, protocol_version;
    int want_keep_alive, want_connect_timeout, want_protocol;
  };
  // Zero times select the defaults 60 and 20, while a value as small as 1 is kept. The rows with
  // 131 and 132, which are 3 and 4 plus 128, expect the same levels as 3 and 4.
  const Case cases[] = {
      {0, 0, 0, 60, 20, MQTT_PROTOCOL_V311},
      {15, 3, 3, 15, 3, MQTT_PROTOCOL_V31},
      {1, 1, 4, 1, 1, MQTT_PROTOCOL_V311},
      {0, 0, 5, 60, 20, MQTT_PROTOCOL_V311},  // not applied: the client's default
      {0, 0, 2, 60, 20, MQTT_PROTOCOL_V311},
      {0, 0, 131, 60, 20, MQTT_PROTOCOL_V31},
      {0, 0, 132, 60, 20, MQTT_PROTOCOL_V311},
  };
  for (const Case& c : cases) {
    config::MqttConfig config;
    config.Host = "broker";
    config.Port = 1883;
    config.KeepAlive = c.keep_alive;
    config.ConnectTimeout = c.connect_timeout;
    config.ProtocolVersion = c.protocol_version;
    MqttOptions options = ResolveOptions(config);
    EXPECT_EQ(options.keep_alive, c.want_keep_alive) << c.keep_alive;
    EXPECT_EQ(options.connect_timeout, c.want_connect_timeout) << c.connect_timeout;
    EXPECT_EQ(options.protocol_version, c.want_protocol) << c.protocol_version;
    // No prefix is configured here, so the client id must stay empty and not become a bare object
    // id.
    EXPECT_EQ(options.client_id, "");
    EXPECT_EQ(options.host, "broker");
    EXPECT_EQ(options.port, 1883);
  }
}

TEST(OptionsTest, TcpNoDelayIsOnUnlessTurnedOff) {
  config::MqttConfig config;
  EXPECT_TRUE(ResolveOptions(config).tcp_nodelay);
  config.TcpNoDelay = false;
  EXPECT_FALSE(ResolveOptions(config).tcp_nodelay);
}

TEST(OptionsTest, ClientIdIsThePrefixAndAFreshObjectId) {
  config::MqttConfig config;
  config.ClientIdPrefix = "computed";
  std::set<std::string> seen;
  const std::regex shape("computed_[0-9a-f]{24}");
  for (int i = 0; i < 100; ++i) {
    std::string id = ResolveOptions(config).client_id;
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 100 entries prove that each call to ResolveOptions made a new id.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ObjectIdTest, TimeRandomAndCounterLayout) {
  // Clock readings on both sides bracket the id's time, so the test also holds when the second
  // changes midway.
  long before = static_cast<long>(std::time(nullptr));
  std::string first = NewObjectId();
  std::string second = NewObjectId();
  long after = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(first.size(), 24u);
  long seconds = std::stol(first.substr(0, 8), nullptr, 16);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // The process part is the same; the counter moves by one (modulo 2^24).
  EXPECT_EQ(first.substr(8, 10), second.substr(8, 10));
  // The counter starts at digit 18, after 8 digits of time and 10 of random bytes.
  long count1 = std::stol(first.substr(18), nullptr, 16);
  long count2 = std::stol(second.substr(18), nullptr, 16);
  // The start value is random, so the wrap can really occur: ffffff must be followed by 000000.
  EXPECT_EQ((count1 + 1) % (1 << 24), count2);
}

}  // namespace
}  // namespace computed::mq::mqtt
