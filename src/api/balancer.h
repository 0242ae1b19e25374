#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/filter.h"
#include "api/registry.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::api {

// Chooses the instance of each call of one backend and scheme: the current
// registered instances that have an endpoint of the scheme and pass the node
// filter, taken in turn.
class Balancer {
 public:
  Balancer(std::shared_ptr<Registry> registry, std::string name, std::string scheme, NodeFilter filter)
      : registry_(std::move(registry)), name_(std::move(name)), scheme_(std::move(scheme)), filter_(std::move(filter)) {}

  // The "host:port" for the next call; an error when no instance serves.
  util::Result<std::string> Pick(const util::Context& ctx);
  // Pick from `instances`, a snapshot of Instances().
  util::Result<std::string> PickFrom(const util::Context& ctx, const api::Instances& instances);
  // The registered instances now (a snapshot that is replaced, never
  // changed, when the registry changes).
  util::Result<std::shared_ptr<const api::Instances>> Instances(const util::Context& ctx) {
    return registry_->Lookup(ctx, name_);
  }
  // Whether `address` is the endpoint of the scheme of one of `instances`.
  bool Serves(const api::Instances& instances, const std::string& address) const;

  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Registry> registry_;
  std::string name_;
  std::string scheme_;
  NodeFilter filter_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace computed::api
