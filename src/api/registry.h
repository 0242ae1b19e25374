#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "store/etcd/client.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::api {

// One registered instance of a platform service, the value of its key
// "/microservices/<name>/<id>".
struct Instance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "grpc://host:port", "http://host:port"

  // The "host:port" of the endpoint with `scheme` ("grpc", "http"); empty
  // when the instance has none.
  std::string Endpoint(std::string_view scheme) const;
};

const json::FieldTable<Instance>& JsonFields(const Instance*);

using Instances = std::vector<Instance>;

// The instances of the services registered in etcd. The first look-up of a
// name reads its prefix and watches it (one watch per name), so later
// look-ups see registrations, moves and removals as they happen; after a
// lost watch the prefix is read again, so that no change in the gap is
// missed even when etcd has compacted it away. A look-up of a watched name
// takes no lock: each name keeps a snapshot of its instances.
class Registry {
 public:
  explicit Registry(std::shared_ptr<store::etcd::Client> etcd);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The current instances of `name`, in key order. Fails only when the
  // first look-up of the name cannot read or watch etcd.
  util::Result<std::shared_ptr<const Instances>> Lookup(const util::Context& ctx, const std::string& name);

  // Stops every watch; later look-ups fail.
  void Close();

  static std::string Prefix(std::string_view name) { return "/microservices/" + std::string(name) + "/"; }

 private:
  struct Service;
  util::Result<std::shared_ptr<Service>> Watched(const util::Context& ctx, const std::string& name);

  using Services = std::map<std::string, std::shared_ptr<Service>, std::less<>>;

  std::shared_ptr<store::etcd::Client> etcd_;
  std::mutex mutex_;  // serialises changes of services_ and closed_
  std::atomic<std::shared_ptr<const Services>> services_{std::make_shared<const Services>()};
  std::atomic<bool> closed_{false};
};

}  // namespace computed::api
