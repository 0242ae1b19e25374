#pragma once

namespace computed::app {

// Caps glibc's malloc arenas at one per core (at least two) unless the
// environment sets MALLOC_ARENA_MAX, which then wins. glibc's default of
// eight per core lets each of the service's many threads keep the memory
// its arena once needed: under steady load, resident memory kept climbing
// while the bytes in use stayed flat, and fewer arenas showed no throughput
// cost in the end-to-end benchmark. Call first thing in main, before any
// thread allocates.
void LimitMallocArenas();

}  // namespace computed::app
