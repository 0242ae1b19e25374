#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "config/app_config.h"
#include "mq/mq.h"
#include "util/result.h"

namespace computed::mq::rabbitmq {

// Connects to the broker of `config` and returns the RabbitMQ transport with
// the function that closes it.
util::Result<std::pair<std::shared_ptr<MQ>, std::function<void()>>> NewRabbitMQClient(
    const config::RabbitMQConfig& config);

}  // namespace computed::mq::rabbitmq
