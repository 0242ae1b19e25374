/*
 * Builds the one shared record on first use and returns it by reference.
 */
#include "metrics/service_metrics.h"

namespace computed::metrics {

ServiceMetrics& Service() {
  static ServiceMetrics metrics;
  return metrics;
}

}  // namespace computed::metrics
