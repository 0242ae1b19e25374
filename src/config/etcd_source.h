#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/source.h"
#include "util/context.h"

namespace computed::config {

// One key of etcd and its value.
struct KeyValue {
  std::string key;
  std::string value;
};

// What configuration loading needs of an etcd connection: the keys under a
// prefix, in key order. The etcd client implements it.
class KeyValueReader {
 public:
  virtual ~KeyValueReader() = default;
  virtual util::Result<std::vector<KeyValue>> List(const util::Context& ctx, std::string_view prefix) = 0;
  // Closes the connection.
  virtual util::Status Close() = 0;
};

// Connects to the endpoints of `etcd` (dial time-out DialTimeout seconds,
// blocking until connected, with Username and Password).
using EtcdConnector = std::function<util::Result<std::unique_ptr<KeyValueReader>>(const EtcdConfig& etcd)>;

// Installs the connector that Scan uses; the etcd client installs one before
// the configuration is loaded. An empty function removes it.
void SetEtcdConnector(EtcdConnector connector);

// Connects with the installed connector; fails when none is installed.
util::Result<std::unique_ptr<KeyValueReader>> ConnectEtcd(const EtcdConfig& etcd);

// The configuration documents under a key prefix: each key's value is one
// document whose format is the text after the key's last dot; later keys
// override earlier ones.
class EtcdSource : public Source {
 public:
  // Fails with "path invalid" when `prefix` is empty.
  static util::Result<std::unique_ptr<Source>> New(KeyValueReader& reader, std::string_view prefix);
  util::Result<json::Object> Load() override;

 private:
  EtcdSource(KeyValueReader& reader, std::string prefix) : reader_(reader), prefix_(std::move(prefix)) {}
  KeyValueReader& reader_;
  std::string prefix_;
};

}  // namespace computed::config
