#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "api/auth.h"
#include "api/backends.h"
#include "api/config.h"
#include "api/members.h"
#include "api/registry.h"
#include "config/settings_store.h"
#include "store/etcd/client.h"
#include "util/result.h"

namespace computed::api {

// The platform API client: the nine backend clients, in order, over one
// registry and one token holder.
class Client : public Members {
 public:
  std::shared_ptr<api::SpmClient> SpmClient;
  std::shared_ptr<api::CoreClient> CoreClient;
  std::shared_ptr<api::FlowClient> FlowClient;
  std::shared_ptr<api::WarningClient> WarningClient;
  std::shared_ptr<api::DriverClient> DriverClient;
  std::shared_ptr<api::DataServiceClient> DataServiceClient;
  std::shared_ptr<api::FlowEngineClient> FlowEngineClient;
  std::shared_ptr<api::ReportClient> ReportClient;
  std::shared_ptr<api::LiveClient> LiveClient;

  // The settings after construction (remote section merged, defaults set).
  const Config& Settings() const { return settings_; }
  AuthClient& Auth() const { return *auth_; }

 protected:
  BackendClient& BackendFor(Backend backend) override;

 private:
  friend util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
      std::shared_ptr<store::etcd::Client> etcd, Config settings, config::SettingsStore& store, UnixClock clock);

  Config settings_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<AuthClient> auth_;
};

// Builds the client: reads the platform's remote configuration under
// EtcdConfig (default "/tessra/config/pro.json") into `store`, completes the
// settings from its "App.API" section, and creates the registry, the token
// holder and the backend clients, which connect on first use. The clean-up
// function closes them in the same order and never fails. The token holder
// tells expiry by `clock`.
util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
    std::shared_ptr<store::etcd::Client> etcd, Config settings, config::SettingsStore& store = config::Settings(),
    UnixClock clock = SystemUnixSeconds);

}  // namespace computed::api
