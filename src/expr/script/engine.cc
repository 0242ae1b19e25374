#include "expr/script/engine.h"

#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/Stack.h>
#include <jsfriendapi.h>

#include <cstdlib>
#include <mutex>

namespace computed::expr::script {

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!JS_Init()) std::abort();  // nothing runs without the engine
  });
}

void ShutDownEngine() { JS_ShutDown(); }

void CollectShrinking(JSContext* context) {
  JS::PrepareForFullGC(context);
  JS::NonIncrementalGC(context, JS::GCOptions::Shrink, JS::GCReason::API);
}

JSContext* NewContext(size_t heap_bytes, size_t stack_bytes) {
  InitEngine();
  const auto bound = static_cast<uint32_t>(std::min<size_t>(heap_bytes, UINT32_MAX));
  JSContext* context = JS_NewContext(bound);
  if (context == nullptr) return nullptr;
  // WebAssembly would bring shared memory back, which Atomics.wait blocks on.
  JS::ContextOptionsRef(context).setWasm(false).setAsmJS(false);
  if (!js::UseInternalJobQueues(context) || !JS::InitSelfHostedCode(context)) {
    JS_DestroyContext(context);
    return nullptr;
  }
  JS_SetGCParameter(context, JSGC_MAX_BYTES, bound);
  // At the bound the engine collects once more before it fails an
  // allocation, at most once a minute (its default): more often, a script
  // that holds what it allocates would crawl on from one full collection to
  // the next instead of failing.
  // A quarter of the stack is left for our frames and the engine's own
  // checks beyond the quota.
  JS_SetNativeStackQuota(context, stack_bytes / 4 * 3);
  JS_AddInterruptCallback(context, &OnScriptInterrupt);
  JS::SetOutOfMemoryCallback(context, &OnScriptOutOfMemory, nullptr);
  JS_SetGCCallback(context, &OnScriptCollected, nullptr);
  return context;
}

}  // namespace computed::expr::script
