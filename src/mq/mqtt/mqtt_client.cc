/*
 * Connects a transport from the resolved settings and passes a failed connection's error on.
 */
#include "mq/mqtt/mqtt_client.h"

#include "mq/mqtt/mqtt_transport.h"

namespace computed::mq::mqtt {

util::Result<std::pair<std::shared_ptr<MQ>, std::function<void()>>> NewMQTTClient(const config::MqttConfig& config) {
  auto transport = MqttTransport::Connect(ResolveOptions(config));
  if (!transport.ok()) return transport.error();
  std::shared_ptr<MqttTransport> client = *transport;
  // The closing function shares ownership, so the transport lives on until both halves of the pair
  // are gone.
  return std::pair<std::shared_ptr<MQ>, std::function<void()>>{client, [client] { client->Close(); }};
}

}  // namespace computed::mq::mqtt
