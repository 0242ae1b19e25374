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

// Runs the start-up function, then waits for signals: hang-up is logged and
// ignored; interrupt, terminate and quit run the clean-up, log "服务退出",
// wait one second and end the process with status 0. Returns only when the
// start-up function fails, with its error.
util::Error Run(const util::Context& ctx, const std::function<util::Result<Cleanup>()>& startup);

}  // namespace computed::app
