/*
 * Makes a backend's gRPC connection and HTTP client on first use and hands out the shared results.
 * Both getters look under a shared lock first; if nothing is made yet they release it and run a
 * create step, which takes the lock exclusively and checks again, so callers racing for first use
 * make just one. A failed step stores nothing, so a later call tries again.
 */
#include "api/backend_client.h"

#include <mutex>
#include <utility>

#include "api/errors.h"
#include "api/filter.h"
#include "log/logger.h"

namespace computed::api {
namespace {

constexpr uint64_t kDialDefaultTimeoutSeconds = 60;

}  // namespace

BackendClientBase::BackendClientBase(std::string name, std::vector<std::string> services, BackendOptions options)
    : name_(std::move(name)), services_(std::move(services)), options_(std::move(options)) {}

// Works on a copy, as options_ is const. Non-empty metadata of the backend's own replaces the
// global metadata whole; the two are not merged.
Config BackendClientBase::DialSettings() const {
  Config settings = options_.settings;
  if (auto it = settings.Services.find(name_); it != settings.Services.end() && !it->second.Metadata.empty()) {
    settings.Metadata = it->second.Metadata;
  }
  if (settings.Timeout == 0) settings.Timeout = kDialDefaultTimeoutSeconds;
  return settings;
}

std::shared_ptr<Balancer> BackendClientBase::MakeBalancer(const Config& settings, std::string scheme) const {
  return std::make_shared<Balancer>(options_.registry, name_, std::move(scheme), Metadata(settings.Metadata));
}

util::Result<std::shared_ptr<ServiceClient>> BackendClientBase::GetService(std::string_view service) {
  {
    std::shared_lock lock(mutex_);
    if (conn_) {
      auto it = stubs_.find(service);
      if (it == stubs_.end()) return ResponseErrorf("客户端是空");
      return it->second;
    }
  }
  // The shared lock must be released by now: std::shared_mutex can't be upgraded, and createConn
  // would wait on this thread's own lock.
  if (auto status = createConn(); !status) return status.error();
  std::shared_lock lock(mutex_);
  auto it = stubs_.find(service);
  if (it == stubs_.end()) return ResponseErrorf("客户端是空");
  return it->second;
}

util::Status BackendClientBase::createConn() {
  std::unique_lock lock(mutex_);
  if (conn_) return util::Ok();
  log::Infof("%s grpc client cc, %+v", name_, options_.settings);
  Config settings = DialSettings();
  log::Infof("grpc create conn,serviceName: %s config: %+v", name_, settings);
  // Counted before the outcome is known, so failed dials count too.
  dial_count_.fetch_add(1);
  DialOptions dial{MakeBalancer(settings, "grpc"), options_.credential, std::chrono::seconds(settings.Timeout)};
  // The dial runs under the exclusive lock with a background context, so a caller's cancellation
  // does not reach it and other callers of this backend wait until it ends.
  auto conn = DialGrpc(util::Context::Background(), std::move(dial));
  if (!conn) return WrapResponseError(conn.error(), "grpc.Dial error: %s", conn.error());
  for (const auto& service : services_) stubs_[service] = std::make_shared<ServiceClient>(*conn, service);
  conn_ = std::move(*conn);
  return util::Ok();
}

util::Result<std::shared_ptr<HttpClient>> BackendClientBase::GetRestClient() {
  {
    std::shared_lock lock(mutex_);
    if (rest_) return std::shared_ptr<HttpClient>(rest_);
  }
  if (auto status = createRestConn(); !status) return status.error();
  std::shared_lock lock(mutex_);
  return std::shared_ptr<HttpClient>(rest_);
}

util::Status BackendClientBase::createRestConn() {
  std::unique_lock lock(mutex_);
  if (rest_) return util::Ok();
  log::Infof("%s http client createConn, %+v", name_, options_.settings);
  Config settings = DialSettings();
  log::Infof("http create conn,serviceName: %s config: %+v", name_, settings);
  // The address picked below is dropped, as the pick is just a check; a successful one uses up a
  // turn of the balancer that RestClient then receives.
  auto balancer = MakeBalancer(settings, "http");
  // As for gRPC, a backend without an instance to serve is not connected.
  if (auto address = balancer->Pick(util::Context::Background()); !address) {
    return WrapResponseError(address.error(), "rest error: %s", address.error());
  }
  rest_ = std::make_shared<RestClient>(std::move(balancer), options_.middlewares, std::chrono::seconds(settings.Timeout));
  return util::Ok();
}

void BackendClientBase::Close() {
  std::unique_lock lock(mutex_);
  // Either client may never have been made, and a failed close of the HTTP client does not stop
  // the close of the connection.
  if (rest_) {
    if (auto status = rest_->Close(); !status) log::Errorf("rest close error: %s", status.error());
  }
  if (conn_) {
    if (auto status = conn_->Close(); !status) log::Errorf("grpc close error: %s", status.error());
  }
}

}  // namespace computed::api
