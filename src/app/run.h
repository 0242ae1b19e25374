#pragma once

#include <functional>

#include "app/injector.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::app {

// Blocks the stop signals (hang-up, interrupt, terminate, quit) in the calling
// thread, so that threads started later inherit the mask and the signals are
// taken only by Run's loop. Call first thing in main.
// Also ignores SIGPIPE, so that a write to a closed connection is an error.
void BlockStopSignals();

// The start-up function; `ctx` ends when a stop signal arrives before it
// returns.
using Startup = std::function<util::Result<Cleanup>(const util::Context& ctx)>;

// Runs the start-up function on a thread of its own while this thread takes
// signals, then waits for signals: hang-up is logged and ignored; interrupt,
// terminate and quit run the clean-up, log "服务退出", wait one second and
// end the process with status 0. A stop signal during start-up is logged the
// same way and ends it: start-up returns once its current step gives up,
// having released what it built, and the process ends as after any stop.
// Returns only when the start-up function fails, with its error.
util::Error Run(const util::Context& ctx, const Startup& startup);

// Logs the error that ended start-up at error level, and writes it to
// standard error too when the configured logging would not show it there.
void ReportStartupFailure(const util::Context& ctx, const util::Error& error);

}  // namespace computed::app
