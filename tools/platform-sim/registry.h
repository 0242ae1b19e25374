#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/etcd/client.h"
#include "util/result.h"

namespace computed::platform_sim {

// What one instance announces in the service registry.
struct Instance {
  std::string id;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "grpc://host:port", "http://host:port"
};

// The value of a registry key: {"id","name","version","metadata","endpoints"}.
std::string RegistryValue(const Instance& instance, const std::string& name);

// The instance's keys "<prefix>/<name>/<id>" in etcd, one per service name:
// written by Register, removed by Deregister.
class Registration {
 public:
  Registration(std::shared_ptr<store::etcd::Client> etcd, std::string prefix, Instance instance,
               std::vector<std::string> names);

  util::Status Register();
  util::Status Deregister();

 private:
  std::string Key(const std::string& name) const;

  std::shared_ptr<store::etcd::Client> etcd_;
  std::string prefix_;
  Instance instance_;
  std::vector<std::string> names_;
};

}  // namespace computed::platform_sim
