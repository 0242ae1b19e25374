#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend.h"
#include "api/config.h"
#include "api/connection.h"
#include "api/credential.h"
#include "api/registry.h"
#include "api/rest_client.h"

namespace computed::api {

// What every backend client is made with.
struct BackendOptions {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<const CustomCredential> credential;  // the dial option
  std::vector<HttpMiddleware> middlewares;             // the HTTP token middleware
  Config settings;
};

// The client of one backend: its registry name and services. The gRPC
// connection and the HTTP client are made on first use under the backend's
// lock; calls on a made connection take no lock.
class BackendClientBase : public BackendClient {
 public:
  BackendClientBase(std::string name, std::vector<std::string> services, BackendOptions options);

  const std::string& Name() const override { return name_; }
  util::Result<std::shared_ptr<ServiceClient>> GetService(std::string_view service) override;
  util::Result<std::shared_ptr<HttpClient>> GetRestClient() override;

  // Closes what was made; failures are logged, never returned.
  void Close();

  // How many gRPC dials were attempted (for tests of the first-use rule).
  int DialCount() const { return dial_count_.load(); }

 private:
  util::Status createConn();
  util::Status createRestConn();
  // The settings of this backend's dials: its Services metadata, if any,
  // replaces the global one; a zero Timeout is 60 seconds.
  Config DialSettings() const;
  std::shared_ptr<Balancer> MakeBalancer(const Config& settings, std::string scheme) const;

  const std::string name_;
  const std::vector<std::string> services_;
  const BackendOptions options_;

  std::shared_mutex mutex_;  // serialises the making of conn_, stubs_ and rest_
  std::shared_ptr<Connection> conn_;
  std::map<std::string, std::shared_ptr<ServiceClient>, std::less<>> stubs_;
  std::shared_ptr<RestClient> rest_;
  std::atomic<int> dial_count_{0};
};

}  // namespace computed::api
