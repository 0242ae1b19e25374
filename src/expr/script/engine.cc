#include "expr/script/engine.h"

#include <jsc/jsc.h>

#include <mutex>

namespace computed::expr::script {

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] { jsc_options_set_boolean("usePollingTraps", TRUE); });
}

}  // namespace computed::expr::script
