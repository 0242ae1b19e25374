/*
 * Tests start-up, broker connection and cluster membership in that order and returns the first
 * problem as text.
 */
#include "app/health.h"

#include "metrics/service_metrics.h"

namespace computed::app {

std::string HealthProblem(bool started, const std::function<bool()>& member) {
  if (!started) return "start-up has not finished";
  if (metrics::Service().broker_connected.Value() < 1) return "broker disconnected";
  if (member && !member()) return "not a cluster member";
  return "";
}

}  // namespace computed::app
