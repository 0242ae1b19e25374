/*
 * Turns the registry's current instances into one address per call: Pick takes a snapshot, and
 * PickFrom keeps the instances with an endpoint of the scheme, runs the node filter and rotates
 * over what passes.
 */
#include "api/balancer.h"

#include "util/format.h"

namespace computed::api {

util::Result<std::string> Balancer::Pick(const util::Context& ctx) {
  auto instances = Instances(ctx);
  if (!instances) return instances.error();
  return PickFrom(ctx, **instances);
}

bool Balancer::Serves(const api::Instances& instances, const std::string& address) const {
  for (const auto& instance : instances) {
    if (instance.Endpoint(scheme_) == address) return true;
  }
  return false;
}

util::Result<std::string> Balancer::PickFrom(const util::Context& ctx, const api::Instances& instances) {
  std::vector<Node> candidates;
  candidates.reserve(instances.size());
  for (const auto& instance : instances) {
    std::string address = instance.Endpoint(scheme_);
    if (!address.empty()) candidates.push_back(Node{scheme_, std::move(address), &instance});
  }
  std::vector<Node> passed = filter_(ctx, candidates);
  if (passed.empty()) return util::Errorf("no %s instance of %s in the registry passes the node filter", scheme_, name_);
  // The empty check above keeps the modulo from dividing by zero. Turn 5 over 3 passed nodes gives
  // index 2.
  uint64_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return passed[turn % passed.size()].address;
}

}  // namespace computed::api
