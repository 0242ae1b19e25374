#pragma once

// An etcd server, platform-sim registered in it over a folder of fixtures,
// and a platform API client that finds the simulator there with its test key
// pair: what the integration tests of the caches and services stand on.

#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "config/settings_store.h"
#include "store/etcd/client.h"
#include "support/platform_sim.h"
#include "support/servers.h"

namespace computed::testing {

class PlatformStack {
 public:
  // A part that does not start fails the running test fatally: callers check
  // HasFatalFailure() afterwards.
  PlatformStack(const std::string& fixtures, const std::string& instance_id);
  // Closes the client, stops the simulator, then etcd.
  ~PlatformStack();
  PlatformStack(const PlatformStack&) = delete;
  PlatformStack& operator=(const PlatformStack&) = delete;

  const std::shared_ptr<api::Client>& client() const { return client_; }
  PlatformSim& sim() { return *sim_; }

 private:
  void Start(const std::string& fixtures, const std::string& instance_id);

  std::unique_ptr<EtcdServer> etcd_server_;
  std::shared_ptr<store::etcd::Client> etcd_;
  std::function<void()> close_etcd_;
  config::SettingsStore store_;
  std::unique_ptr<PlatformSim> sim_;
  std::shared_ptr<api::Client> client_;
  std::function<void()> close_client_;
};

}  // namespace computed::testing
