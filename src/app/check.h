#pragma once

// computed --check: the configuration checked as start-up loads it, and with
// --connect every backend it names reached once. See docs/operations.md,
// "Checking a configuration".

#include <chrono>
#include <string>
#include <vector>

namespace computed::app {

struct CheckReport {
  std::vector<std::string> lines;  // one per problem or backend, no secret in any
  bool ok = false;
};

struct CheckOptions {
  bool connect = false;  // also reach every backend
  // How long each backend may take to answer; they are reached at the same
  // time.
  std::chrono::milliseconds deadline = std::chrono::seconds(3);
};

// "configuration ok", or one line per problem naming its key; with
// `connect` (and a configuration that loads), then one line per backend:
// "<backend> <address>: ok" or its error. The etcd documents are read first,
// as start-up does, so that the backends are those of the whole
// configuration. `ok` when there is no problem and every backend answered.
CheckReport CheckConfiguration(const std::string& path, const CheckOptions& options);

}  // namespace computed::app
