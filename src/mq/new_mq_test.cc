/*
 * Checks that the configured type name picks the right transport, using the start of the error
 * message as the sign of which one was tried.
 */
#include "mq/new_mq.h"

#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace computed::mq {
namespace {

// Every type reaches its transport, which then fails to connect to a port
// where nothing listens; the error tells which transport answered.
TEST(NewMQTest, TypeSelectsTheTransportInAnyCase) {
  const int closed_port = testing::FreePort();
  struct Case {
    std::string type;
    std::string error_start;
  };
  // Names must match in full, so "RABBITMQ" and " mqtt" with its leading space are unknown. The
  // RABBIT rows need a build with COMPUTED_MQ_RABBITMQ; without it NewMQ answers them with the
  // unknown type error.
  const Case cases[] = {
      {"MQTT", "mqtt connect tcp://127.0.0.1:"},
      {"mqtt", "mqtt connect tcp://127.0.0.1:"},
      {"Mqtt", "mqtt connect tcp://127.0.0.1:"},
      {"RABBIT", "创建AMQP客户端错误: "},
      {"rabbit", "创建AMQP客户端错误: "},
      {"", "未知mq类型"},
      {"kafka", "未知mq类型"},
      {"RABBITMQ", "未知mq类型"},
      {" mqtt", "未知mq类型"},
  };
  for (const Case& c : cases) {
    config::MQConfig config;
    config.MQType = c.type;
    config.MQTT.Host = "127.0.0.1";
    config.MQTT.Port = closed_port;
    config.MQTT.ConnectTimeout = 5;
    config.RabbitMQ.Host = "127.0.0.1";
    config.RabbitMQ.Port = closed_port;
    config.RabbitMQ.Username = "guest";
    config.RabbitMQ.Password = "guest";
    auto made = NewMQ(config);
    ASSERT_FALSE(made.ok()) << c.type;
    // Only the start is compared because the rest depends on the port and the cause.
    EXPECT_EQ(made.error().Text().substr(0, c.error_start.size()), c.error_start) << c.type << ": " << made.error().Text();
    if (c.error_start == "未知mq类型") {
      EXPECT_EQ(made.error().Text(), "未知mq类型");
    }
  }
}

}  // namespace
}  // namespace computed::mq
