#pragma once

#include "metrics/service_metrics.h"

namespace computed::expr::script {

// Counts a script call in computed_script_calls_in_flight while it runs or
// waits, wherever it runs.
class InFlight {
 public:
  InFlight() { metrics::Service().script_calls_in_flight.Add(1); }
  ~InFlight() { metrics::Service().script_calls_in_flight.Add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace computed::expr::script
