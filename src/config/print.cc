/*
 * Writes the configuration to stdout as indented JSON with its secrets masked. PrintWithJSON takes
 * it from C() and does nothing unless App.PrintConfig is set; PrintedConfig masks a copy before
 * marshalling it.
 */
#include "config/print.h"

#include <cstdio>

#include "json/writer.h"

namespace computed::config {
namespace {

void Mask(std::string& secret) {
  // An empty secret stays empty, so the output still shows that it is not set.
  if (!secret.empty()) secret = kSecretMask;
}

}  // namespace

// Taken by value, so the caller's configuration keeps its real secrets. A new secret field needs
// its own line here.
Config MaskSecrets(Config config) {
  AppConfig& app = config.App;
  Mask(app.Etcd.Password);
  Mask(app.Gorm.MySQL.Password);
  Mask(app.Gorm.Postgres.Password);
  Mask(app.Redis.Password);
  Mask(app.API.SK);
  Mask(app.MQ.MQTT.Password);
  Mask(app.MQ.RabbitMQ.Password);
  Mask(app.JWTAuth.SigningKey);
  Mask(app.FileServer.MinioConfig.SecretAccessKey);
  Mask(app.TSDB.Influx.Password);
  Mask(app.TSDB.Influx2.Token);
  Mask(app.TSDB.Influx2.Password);
  Mask(app.TSDB.Cassandra.Password);
  Mask(app.Pprof.Token);
  Mask(app.Pprof.Password);
  Mask(app.Metrics.Token);
  Mask(app.Metrics.Password);
  return config;
}

std::string PrintedConfig(const Config& config) {
  auto compact = json::Marshal(MaskSecrets(config));
  if (!compact) return "[CONFIG] JSON marshal error: " + compact.error().Text();
  return json::Indent(*compact, " ") + "\n";
}

void PrintWithJSON() {
  const Config& config = C();
  if (!config.App.PrintConfig) return;
  std::string text = PrintedConfig(config);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace computed::config
