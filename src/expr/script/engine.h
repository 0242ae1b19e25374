#pragma once

#include <js/GCAPI.h>

#include <cstddef>

namespace computed::expr::script {

// Starts the engine once per process, before the first context; it is never
// shut down (its threads live as long as the process).
void InitEngine();

// Shuts the engine down as the process exits (its helper threads must end
// before the engine's own statics are destroyed); nothing may run scripts
// afterwards.
void ShutDownEngine();

// A new context for the calling thread, which alone may use it: a GC heap
// bound of `heap_bytes` (an allocation beyond it fails with the engine's
// out-of-memory error), a native stack quota within the thread's stack (deep
// recursion is an ordinary error), promise jobs in the engine's own queue,
// WebAssembly off, and the interpreter's interrupt and out-of-memory hooks.
// Null when the engine cannot make one.
JSContext* NewContext(size_t heap_bytes, size_t stack_bytes);

// A full collection of `context`'s heap that gives the memory it frees back
// to the system.
void CollectShrinking(JSContext* context);

// The hooks of every context, defined by the interpreter (vm.cc): whether
// the script interrupted on this thread may go on, the note that it ran out
// of memory, and the look at the heap after each full collection.
bool OnScriptInterrupt(JSContext* context);
void OnScriptOutOfMemory(JSContext* context, void* data);
void OnScriptCollected(JSContext* context, JSGCStatus status, JS::GCReason reason, void* data);

}  // namespace computed::expr::script
