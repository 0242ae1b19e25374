#pragma once

#include <memory>

#include "app/injector.h"
#include "config/app_config.h"
#include "store/etcd/client.h"
#include "util/result.h"

namespace computed::app {

// The application frame, the last construction step of start-up. This
// service gives it no HTTP and no gRPC server settings (null here) and does
// not use the etcd client. Fails with "服务名为空" when ServerName is empty;
// otherwise starts the profiling server when Pprof.Enable is set, under
// "<Prefix>/pprof" on "<Host>:<Port>" with the guards of Pprof's settings
// (credentials, time-out, threads, body limit), and returns its clean-up: a
// graceful stop within 10 seconds (nothing when it was not started).
util::Result<Cleanup> InitApp(const std::shared_ptr<store::etcd::Client>& etcd,
                              const config::HTTPServerConfig* http, const config::GRPCServerConfig* grpc,
                              const config::AppConfig& app);

}  // namespace computed::app
