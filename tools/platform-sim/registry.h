#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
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

// The instance's keys "<prefix>/<name>/<id>" in etcd, one per service name,
// under a lease that a thread of its own keeps alive: written by Register,
// removed by Deregister, and gone by themselves a lease's time to live after
// the process dies without deregistering. A lease that ended anyway (etcd
// was away longer than that) is replaced and the keys written again.
class Registration {
 public:
  static constexpr std::chrono::seconds kLeaseTtl{10};

  Registration(std::shared_ptr<store::etcd::Client> etcd, std::string prefix, Instance instance,
               std::vector<std::string> names, std::chrono::seconds lease_ttl = kLeaseTtl);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  util::Status Register();
  util::Status Deregister();

 private:
  std::string Key(const std::string& name) const;
  // A new lease with every key written under it.
  util::Status WriteKeys();
  void KeepAlive();
  void StopKeepAlive();

  std::shared_ptr<store::etcd::Client> etcd_;
  std::string prefix_;
  Instance instance_;
  std::vector<std::string> names_;
  std::chrono::seconds lease_ttl_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int64_t lease_ = 0;
  std::thread keeper_;
};

}  // namespace computed::platform_sim
