#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "config/app_config.h"
#include "mq/mq.h"
#include "util/result.h"

namespace computed::mq {

// The message queue of the MQ settings: "MQTT" or "RABBIT" in any case
// selects the transport; anything else fails with "未知mq类型".
util::Result<std::pair<std::shared_ptr<MQ>, std::function<void()>>> NewMQ(const config::MQConfig& config);

}  // namespace computed::mq
