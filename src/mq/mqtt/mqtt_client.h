#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "config/app_config.h"
#include "mq/mq.h"
#include "util/result.h"

namespace computed::mq::mqtt {

// Connects to the broker of `config` and returns the MQTT transport with the
// function that disconnects it.
util::Result<std::pair<std::shared_ptr<MQ>, std::function<void()>>> NewMQTTClient(const config::MqttConfig& config);

}  // namespace computed::mq::mqtt
