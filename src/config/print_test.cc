#include "config/print.h"

#include <gtest/gtest.h>

#include <set>

#include "json/reader.h"

namespace computed::config {
namespace {

const std::set<std::string> kSecretKeys = {"Password", "sk", "SigningKey", "SecretAccessKey", "Token"};

// Every text of `value` replaced by its path, so that each is distinct.
void FillTexts(json::Value& value, const std::string& path) {
  if (auto* object = value.get_if<json::Object>()) {
    for (auto& [key, member] : *object) FillTexts(member, path + "." + key);
  } else if (value.is_string()) {
    value = json::Value(path);
  }
}

// Checks every text leaf of the printed record against the filled one.
void ExpectMasked(const json::Value& printed, const json::Value& filled, const std::string& key, int& secrets) {
  if (const auto* object = printed.get_if<json::Object>()) {
    for (const auto& [name, member] : *object) ExpectMasked(member, *filled.Find(name), name, secrets);
  } else if (printed.is_string()) {
    if (kSecretKeys.count(key) > 0) {
      EXPECT_EQ(printed.as_string(), kSecretMask) << filled.as_string();
      ++secrets;
    } else {
      EXPECT_EQ(printed, filled);
    }
  }
}

TEST(PrintTest, EverySecretIsMaskedAndNothingElse) {
  Config empty;
  auto shape = json::ToValue(empty);
  ASSERT_TRUE(shape.ok());
  json::Value filled = *shape;
  FillTexts(filled, "");
  Config config;
  ASSERT_TRUE(json::Decode(filled, config).ok());
  ASSERT_EQ(config.App.TSDB.Influx2.Token, ".App.TSDB.Influx2.Token");

  std::string text = PrintedConfig(config);
  auto printed = json::Parse(text);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  int secrets = 0;
  ExpectMasked(*printed, filled, "", secrets);
  // Etcd, MySQL, Postgres, Redis, API, MQTT, RabbitMQ, JWTAuth, Minio, Influx
  // (1), Influx2 (2), Cassandra, Pprof (2), Metrics (2).
  EXPECT_EQ(secrets, 17);
}

TEST(PrintTest, IndentedJsonInDeclarationOrder) {
  Config config;
  config.App.ServerName = "computed";
  config.App.Redis.Password = "";  // an empty secret stays empty
  config.GoroutineCount = 8;
  std::string text = PrintedConfig(config);
  EXPECT_EQ(text.rfind("{\n \"App\": {\n  \"ServerName\": \"computed\",\n  \"RunMode\": \"\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n   \"Password\": \"\",\n   \"PoolSize\": 0\n  },"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"UseGZip\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n },\n \"GoroutineCount\": 8,\n \"Forbidden\": false,"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n \"SVG\": \"\"\n}\n")) << text;
}

}  // namespace
}  // namespace computed::config
