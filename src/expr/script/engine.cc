#include "expr/script/engine.h"

#include <jsc/jsc.h>

#include <mutex>

namespace computed::expr::script {

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    jsc_options_set_boolean("usePollingTraps", TRUE);
    // The watchdog sees only CPU time: nothing that waits without it may be
    // within a script's reach. Shared memory is what Atomics.wait blocks on;
    // WebAssembly would bring it back.
    jsc_options_set_boolean("useWasm", FALSE);
    jsc_options_set_boolean("useSharedArrayBuffer", FALSE);
  });
}

}  // namespace computed::expr::script
