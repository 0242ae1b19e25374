#pragma once

// The profiling endpoints under "<Prefix>/pprof": an index, the command line,
// a CPU profile in gperftools' format, symbol lookup as pprof asks for it,
// the allocator's heap statistics and the thread listing. The runtime
// profiles this service cannot take answer 501 with a clear error.

#include <string>

#include "app/http_server.h"

namespace computed::app {

// The longest CPU profile a request may ask for, and the default.
inline constexpr int kMaxProfileSeconds = 300;
inline constexpr int kDefaultProfileSeconds = 30;

// Adds the endpoints under `base` ("/debug/pprof") to `server`.
void AddProfilingRoutes(HttpServer& server, const std::string& base);

}  // namespace computed::app
