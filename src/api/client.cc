/*
 * Assembles the platform API client and hands out its backends. NewClient completes the settings
 * in stages (default document, remote merge, API section, default timeout), and the order matters
 * because later stages read what earlier ones left. The registry, token holder and credential are
 * then built once and passed to the backend clients in one BackendOptions, so the clients share
 * them. BackendFor maps an enum value to the matching member and dereferences it, which relies on
 * NewClient having filled the pointers.
 */
#include "api/client.h"

#include "api/credential.h"
#include "api/errors.h"
#include "api/remote_config.h"
#include "log/logger.h"

namespace computed::api {

BackendClient& Client::BackendFor(Backend backend) {
  switch (backend) {
    case Backend::kSpm: return *SpmClient;
    case Backend::kCore: return *CoreClient;
    case Backend::kFlow: return *FlowClient;
    case Backend::kWarning: return *WarningClient;
    case Backend::kDriver: return *DriverClient;
    case Backend::kDataService: return *DataServiceClient;
    case Backend::kFlowEngine: return *FlowEngineClient;
    case Backend::kReport: return *ReportClient;
    case Backend::kLive: return *LiveClient;
  }
  return *CoreClient;  // not reached: every backend is listed
}

util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
    std::shared_ptr<store::etcd::Client> etcd, Config settings, config::SettingsStore& store, UnixClock clock) {
  if (settings.EtcdConfig.empty()) settings.EtcdConfig = std::string(kDefaultEtcdConfig);
  if (!etcd) {
    util::Error missing("etcd client is absent");
    return WrapResponseError(missing, "查询配置中心错误, %w", missing);
  }

  if (auto status = MergeRemoteConfig(*etcd, settings.EtcdConfig, store); !status) return status.error();
  // Read only after the merge above has succeeded, since that merge is given the same store. An
  // empty section leaves the settings as they are.
  json::Object section = store.Section("App.API");
  if (!section.empty()) {
    if (auto status = MergeApiSection(section, settings); !status) return status.error();
  }
  // Tested after the section merge, so the 120 seconds apply just when the timeout is still 0 by
  // then.
  if (settings.Timeout == 0) settings.Timeout = kDefaultTimeoutSeconds;

  auto client = std::make_shared<Client>();
  client->settings_ = settings;
  client->registry_ = std::make_shared<Registry>(etcd);
  client->auth_ = std::make_shared<AuthClient>(settings, std::move(clock));
  auto credential = std::make_shared<const CustomCredential>(client->auth_);
  BackendOptions options{client->registry_, credential, {credential->HttpToken()}, settings};

  client->SpmClient = std::make_shared<api::SpmClient>(options);
  client->CoreClient = std::make_shared<api::CoreClient>(options);
  // The clients' options carry a credential built on the token holder, so the holder has to exist
  // first and receives these two clients afterwards.
  client->auth_->SetClients(client->SpmClient, client->CoreClient);
  client->FlowClient = std::make_shared<api::FlowClient>(options);
  client->WarningClient = std::make_shared<api::WarningClient>(options);
  client->DriverClient = std::make_shared<api::DriverClient>(options);
  client->DataServiceClient = std::make_shared<api::DataServiceClient>(options);
  client->FlowEngineClient = std::make_shared<api::FlowEngineClient>(options);
  client->ReportClient = std::make_shared<api::ReportClient>(options);
  client->LiveClient = std::make_shared<api::LiveClient>(options);

  // The lambda holds its own reference, so the client lives at least as long as this function
  // object. The registry closes last, after the backends built over it.
  std::function<void()> cleanup = [client] {
    for (BackendClientBase* backend :
         {static_cast<BackendClientBase*>(client->SpmClient.get()), static_cast<BackendClientBase*>(client->CoreClient.get()),
          static_cast<BackendClientBase*>(client->FlowClient.get()), static_cast<BackendClientBase*>(client->WarningClient.get()),
          static_cast<BackendClientBase*>(client->DriverClient.get()),
          static_cast<BackendClientBase*>(client->DataServiceClient.get()),
          static_cast<BackendClientBase*>(client->FlowEngineClient.get()),
          static_cast<BackendClientBase*>(client->ReportClient.get()), static_cast<BackendClientBase*>(client->LiveClient.get())}) {
      backend->Close();
    }
    client->registry_->Close();
  };
  return std::make_pair(std::move(client), std::move(cleanup));
}

}  // namespace computed::api
