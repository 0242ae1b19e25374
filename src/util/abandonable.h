#pragma once

#include <functional>

#include "util/context.h"
#include "util/result.h"

namespace computed::util {

// Runs `work` on a thread of its own and waits for its result, or until
// `ctx` ends: then it returns ctx's error at once and leaves `work` to finish
// by itself, so `work` must own everything it uses. For the few blocking
// calls that a library cannot interrupt (a first database connection), at
// start-up only: never per message or per timer.
Status RunAbandonable(const Context& ctx, std::function<Status()> work);

}  // namespace computed::util
