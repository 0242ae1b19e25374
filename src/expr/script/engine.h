#pragma once

#include <JavaScriptCore/JavaScript.h>

// Exported by the engine's library but missing from its public headers.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef context, void* data);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* data);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
}

namespace computed::expr::script {

// Sets the engine options this evaluator relies on; runs once, before the
// first interpreter is created. Polling traps make the time limit stop every
// endless loop, not only the first one of a process; WebAssembly and shared
// memory are switched off.
void InitEngine();

}  // namespace computed::expr::script
