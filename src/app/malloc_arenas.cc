/*
 * Passes glibc the core count as its arena limit; an unknown count, reported as 0, becomes 2.
 */
#include "app/malloc_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace computed::app {

void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const unsigned arenas = std::max(2u, std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

}  // namespace computed::app
