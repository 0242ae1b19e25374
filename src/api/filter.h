#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/registry.h"
#include "util/context.h"

namespace computed::api {

// A candidate for a call: an instance and the endpoint of the call's scheme.
struct Node {
  std::string scheme;   // "grpc" or "http"
  std::string address;  // "host:port"
  const Instance* instance = nullptr;
};

// Chooses, among the candidates of a call, those that may serve it; order is
// kept.
using NodeFilter = std::function<std::vector<Node>(const util::Context& ctx, const std::vector<Node>& nodes)>;

// The node filter of `wanted` metadata: with nothing wanted every candidate
// passes; otherwise a candidate passes when it has metadata and each of its
// entries is wanted with the same value.
NodeFilter Metadata(std::map<std::string, std::string> wanted);

}  // namespace computed::api
