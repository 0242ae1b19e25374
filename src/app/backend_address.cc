/*
 * Turns backend settings into short address texts for logs and reports. Each function picks the
 * fields that matter for the configured type and leaves credentials out.
 */
#include "app/backend_address.h"

#include <cctype>

#include "util/format.h"

namespace computed::app {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The comma depends on what is joined so far: {"a:1", "b:2"} gives "a:1,b:2", and an empty list
// gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

}  // namespace

std::string EtcdAddress(const config::EtcdConfig& etcd) { return Join(etcd.Endpoints); }

std::string RedisAddress(const config::RedisConfig& redis) {
  // The type matches in any case. Other types show the first address alone, or nothing.
  if (Upper(redis.Type) == "CLUSTER") return "cluster " + Join(redis.Addrs);
  return redis.Addrs.empty() ? std::string() : redis.Addrs.front();
}

std::string SqlAddress(const config::GormConfig& gorm) {
  if (gorm.DBType == "mysql") return util::Format("mysql %s:%d/%s", gorm.MySQL.Host, gorm.MySQL.Port, gorm.MySQL.DBName);
  if (gorm.DBType == "postgres") {
    return util::Format("postgres %s:%d/%s", gorm.Postgres.Host, gorm.Postgres.Port, gorm.Postgres.DBName);
  }
  // Any DBType other than the two above is shown as SQLite.
  return "sqlite3 " + gorm.Sqlite3.Path;
}

std::string BrokerAddress(const config::MQConfig& mq) {
  if (Upper(mq.MQType) == "MQTT") return util::Format("mqtt %s:%d", mq.MQTT.Host, mq.MQTT.Port);
  // One slash separates port and virtual host: "jobs" and "/jobs" both end in "/jobs".
  return util::Format("rabbitmq %s:%d%s", mq.RabbitMQ.Host, mq.RabbitMQ.Port,
                      mq.RabbitMQ.VHost.starts_with('/') ? mq.RabbitMQ.VHost : "/" + mq.RabbitMQ.VHost);
}

}  // namespace computed::app
