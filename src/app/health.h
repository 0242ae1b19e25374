#pragma once

#include <functional>
#include <string>

namespace computed::app {

// Why the service is not ready to work, or empty when it is: start-up has
// finished (`started`), the broker is connected and, with several
// instances, `member` (when given) says this instance is a cluster member
// whose lease holds. /healthz answers 200 exactly when it is empty, and the
// service manager hears READY=1 the first time it is.
std::string HealthProblem(bool started, const std::function<bool()>& member);

}  // namespace computed::app
