#pragma once

#include <functional>

#include "app/injector.h"
#include "config/app_config.h"

namespace computed::app {

// Starts the metrics server when `config.Enable` is set: the text exposition
// of metrics::Service() at Path (default /metrics) and /healthz, which
// answers 200 while the broker is connected and `started` says start-up has
// finished, 503 otherwise, each with a one-line JSON body; both behind the
// credentials of `config` when set, GET only. With several instances,
// `member` (when given) must say too that this instance is a cluster member
// whose lease holds. Returns its clean-up (nothing when not started). A
// failure to listen is only logged.
Cleanup StartMetricsServer(const config::MetricsConfig& config, std::function<bool()> started,
                           std::function<bool()> member = nullptr);

}  // namespace computed::app
