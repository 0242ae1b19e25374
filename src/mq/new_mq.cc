/*
 * Picks the message queue transport by its configured type name and passes on whatever that
 * transport's factory returns.
 */
#include "mq/new_mq.h"

#include <cctype>
#include <string>

#include "mq/mqtt/mqtt_client.h"
#include "util/format.h"
#ifdef COMPUTED_MQ_RABBITMQ
#include "mq/rabbitmq/rabbitmq_client.h"
#endif

namespace computed::mq {

util::Result<std::pair<std::shared_ptr<MQ>, std::function<void()>>> NewMQ(const config::MQConfig& config) {
  std::string type = config.MQType;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "MQTT") return mqtt::NewMQTTClient(config.MQTT);
#ifdef COMPUTED_MQ_RABBITMQ
  if (type == "RABBIT") return rabbitmq::NewRabbitMQClient(config.RabbitMQ);
#endif
  return util::Errorf("未知mq类型");
}

}  // namespace computed::mq
