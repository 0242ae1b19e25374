#pragma once

// A stop that ends within a bound, whatever the backends do: the clean-up
// runs on a thread of its own, and when it has not finished in time the log
// says what is still running and the process exits 0 without it.

#include <chrono>
#include <functional>
#include <string>

#include "app/injector.h"

namespace computed::app {

// `cleanup`, waited for at most `bound`; past it `unfinished()` describes
// what is left for the log line and the process exits with status 0.
Cleanup BoundedCleanup(Cleanup cleanup, std::chrono::milliseconds bound, std::function<std::string()> unfinished);

}  // namespace computed::app
