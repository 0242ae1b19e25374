#pragma once

// Where each backend is, as an operator would look for it: hosts, ports,
// database names and paths, never a user or a secret. Start-up logs them as
// it reaches each backend; the configuration check reports them.

#include <string>

#include "config/app_config.h"

namespace computed::app {

std::string EtcdAddress(const config::EtcdConfig& etcd);
std::string RedisAddress(const config::RedisConfig& redis);
std::string SqlAddress(const config::GormConfig& gorm);
std::string BrokerAddress(const config::MQConfig& mq);

}  // namespace computed::app
