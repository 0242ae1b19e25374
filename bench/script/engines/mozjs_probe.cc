// SpiderMonkey 102 alone, with none of the evaluator around it: preparing an
// instance (a realm with the standard classes, with and without a library),
// resident bytes per instance, a cached call, and what a GC heap bound does
// to hostile scripts (each must end in an out-of-memory error and leave the
// process running). Run by bench/script/engines/run beside the evaluator's
// bench and Node.js.
//
// Usage: computed_mozjs_probe <library bundle> (say lodash.js of the build)

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeapBound = 64u << 20;  // the GC heap bound of the context

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

JSObject* NewGlobal(JSContext* cx) {
  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return nullptr;
  JSAutoRealm realm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return nullptr;
  return global;
}

// Runs `text` in the realm entered; the pending exception's text on failure.
bool Evaluate(JSContext* cx, const std::string& text, std::string* error, JS::MutableHandleValue result) {
  JS::CompileOptions options(cx);
  options.setFileAndLine("script", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
  if (JS::Evaluate(cx, options, source, result)) return true;
  if (error != nullptr) {
    *error = "(uncatchable: no exception)";
    if (JS_IsExceptionPending(cx)) {
      JS::RootedValue exception(cx);
      if (JS_GetPendingException(cx, &exception)) {
        JS_ClearPendingException(cx);
        JS::RootedString text_of(cx, JS::ToString(cx, exception));
        JS_ClearPendingException(cx);
        if (text_of) {
          JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, text_of);
          if (chars) *error = chars.get();
        } else {
          *error = "(an exception that cannot be shown)";
        }
      }
    }
  }
  return false;
}

std::atomic<bool> g_interrupt{false};
bool OnInterrupt(JSContext*) { return !g_interrupt.load(); }  // false ends the script, uncatchable

}  // namespace

int main(int argc, char** argv) {
  std::string library;
  if (argc > 1) {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    library = text.str();
  }
  if (!JS_Init()) return 1;
  JSContext* cx = JS_NewContext(kHeapBound);
  if (cx == nullptr || !JS::InitSelfHostedCode(cx)) return 1;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapBound);
  JS_AddInterruptCallback(cx, OnInterrupt);

  // Preparing instances: realms of one context, each holding a handler.
  auto prepare = [&](int count, bool with_library, const char* name) {
    std::vector<std::unique_ptr<JS::PersistentRootedObject>> kept;
    JS_GC(cx);
    double before = ResidentMiB();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      JS::RootedObject global(cx, NewGlobal(cx));
      if (!global) return;
      JSAutoRealm realm(cx, global);
      JS::RootedValue ignored(cx);
      std::string error;
      if (with_library && !Evaluate(cx, library, &error, &ignored)) {
        std::printf("library failed: %s\n", error.c_str());
        return;
      }
      Evaluate(cx, "function handler(){return " + std::to_string(i) + "}", &error, &ignored);
      kept.push_back(std::make_unique<JS::PersistentRootedObject>(cx, global));
    }
    double took = Ms(Clock::now() - start) / count;
    JS_GC(cx);
    double per = (ResidentMiB() - before) * 1024.0 / count;
    std::printf("prepare %-14s %8.3f ms/instance %9.1f KiB/instance (%d instances)\n", name, took, per, count);
  };
  prepare(500, false, "no library");
  if (!library.empty()) prepare(50, true, "with library");

  // A cached call: the handler of bench/script with a fresh argument object.
  {
    JS::RootedObject global(cx, NewGlobal(cx));
    JSAutoRealm realm(cx, global);
    JS::RootedValue ignored(cx);
    Evaluate(cx, "function handler(param){with(param){return a*2}}", nullptr, &ignored);
    JS::RootedValue handler(cx);
    JS_GetProperty(cx, global, "handler", &handler);
    JS::RootedValueArray<1> args(cx);
    JS::RootedValue result(cx);
    constexpr int kCalls = 2'000'000;
    double sum = 0;
    auto run = [&](int calls) {
      for (int i = 0; i < calls; ++i) {
        JS::RootedObject param(cx, JS_NewPlainObject(cx));
        JS::RootedValue two(cx, JS::Int32Value(2));
        JS_SetProperty(cx, param, "a", two);
        args[0].setObject(*param);
        JS_CallFunctionValue(cx, nullptr, handler, args, &result);
        sum += result.toNumber();
      }
    };
    run(100'000);
    auto start = Clock::now();
    run(kCalls);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
    std::printf("call %.1f ns/op (checksum %.0f)\n", ns, sum);
  }

  // Hostile scripts under the heap bound, each in a realm of its own, with
  // a watchdog that interrupts from another thread after the time limit.
  struct Row {
    const char* name;
    const char* script;
  };
  const Row rows[] = {
      {"string doubled", "let s = 'x'; while (true) s = s + s;"},
      {"string repeat 2^30", "'\\u1234'.repeat(2 ** 30).length"},
      {"array grown", "const a = []; while (true) a.push({i: a.length});"},
      {"objects kept", "globalThis._state = {}; for (let i = 0; ; i++) _state['k' + i] = [i, i, i];"},
      {"typed array 2 GiB", "new Uint8Array(2 ** 31).fill(1).length"},
      {"typed arrays 256 MiB in a loop", "const keep = []; while (true) keep.push(new Uint8Array(2 ** 28).fill(1));"},
      {"endless loop (interrupt)", "while (true) {}"},
      {"innocent", "[1, 2, 3].map(x => x * 2).join(',')"},
  };
  constexpr auto kTimeLimit = std::chrono::seconds(10);
  double base = ResidentMiB();
  for (const Row& row : rows) {
    JS::RootedObject global(cx, NewGlobal(cx));
    JSAutoRealm realm(cx, global);
    g_interrupt = false;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      auto deadline = Clock::now() + kTimeLimit;
      while (!done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!done) {
        g_interrupt = true;
        JS_RequestInterruptCallback(cx);
      }
    });
    auto start = Clock::now();
    JS::RootedValue result(cx);
    std::string error;
    bool ok = Evaluate(cx, row.script, &error, &result);
    double took = Ms(Clock::now() - start);
    done = true;
    watchdog.join();
    double peak = ResidentMiB();
    std::string shown = error;
    if (ok) {
      JS::RootedString text(cx, JS::ToString(cx, result));
      JS::UniqueChars chars = text ? JS_EncodeStringToUTF8(cx, text) : nullptr;
      shown = std::string("result ") + (chars ? chars.get() : "?");
    }
    JS_GC(cx);
    std::printf("hostile %-32s %8.0f ms  rss after %7.1f MiB  after gc %7.1f MiB  %s\n", row.name, took, peak - base,
                ResidentMiB() - base, shown.c_str());
  }
  JS_DestroyContext(cx);
  JS_ShutDown();
  return 0;
}
