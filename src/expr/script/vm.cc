#include "expr/script/vm.h"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/experimental/TypedData.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>

#include "expr/script/convert.h"
#include "expr/script/engine.h"
#include "expr/script/errors.h"
#include "expr/script/js_string.h"
#include "expr/script/libraries.h"
#include "expr/script/modules.h"
#include "expr/script/prelude.h"
#include "expr/script/script_threads.h"
#include "util/format.h"

namespace computed::expr::script {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Preparing an interpreter runs only our own code; the bound only guards
// against a hang.
constexpr milliseconds kPrepareLimit{60'000};

constexpr const char kAliases[] =
    "var _ = lodash; var CryptoJS = cryptoJs; Buffer = Buffer.Buffer;"
    " var formulajs = formulajsformulajs; var iconv = iconvLite;";

// The words that make a text run after the libraries: the globals they and
// their aliases define, and what reaches the global object or code made at
// run time (where a library's name may be put together).
constexpr std::string_view kLibraryWords[] = {
    "Buffer", "lodash",   "cryptoJs",  "moment", "xmlJs",      "formulajsformulajs", "iconvLite",
    "_",      "CryptoJS", "formulajs", "iconv",  "globalThis", "this",               "eval",
    "Function", "constructor",
};

// Whether `text` holds one of kLibraryWords anywhere (in code, strings or
// comments alike) as a whole word. A text that does runs after the
// libraries, as every text did when each interpreter ran them first; one
// that does not can neither name nor reach them. Texts are what the
// interpreter is given to run: scripts and the modules they require.
bool MentionsLibraries(std::string_view text) {
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  // An identifier may spell a name with escapes (lod\u0061sh).
  if (text.find("\\u") != std::string_view::npos) return true;
  for (std::string_view word : kLibraryWords) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || !is_word(text[at - 1]);
      const bool ends = at + word.size() == text.size() || !is_word(text[at + word.size()]);
      if (starts && ends) return true;
    }
  }
  return false;
}

// The interpreter running on this thread, for the host functions and the
// engine's hooks.
thread_local Vm* current_vm = nullptr;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Throws an Error whose message is `message`; false, for a host function to
// return.
bool Throw(JSContext* context, const std::string& message) {
  JS_ReportErrorUTF8(context, "%s", message.c_str());
  return false;
}

std::string LimitText(milliseconds limit) {
  if (limit.count() % 1000 == 0) return util::Format("%ds", limit.count() / 1000);
  return util::Format("%dms", limit.count());
}

// Sets `name` on `object` as an assignment would: writable, enumerable and
// configurable.
bool SetMember(JSContext* context, JS::HandleObject object, const char* name, JS::HandleValue value) {
  return JS_SetProperty(context, object, name, value);
}

// A host function that lets no C++ exception (such as running out of memory)
// unwind through the engine's frames: it becomes a script exception.
template <JSNative function>
bool Guarded(JSContext* context, unsigned count, JS::Value* values) {
  try {
    return function(context, count, values);
  } catch (const std::exception& error) {
    return Throw(context, std::string("Error: ") + error.what());
  }
}

bool SetFunction(JSContext* context, JS::HandleObject object, const char* name, JSNative function) {
  JS::RootedObject made(context, JS_GetFunctionObject(JS_NewFunction(context, function, 1, 0, name)));
  if (made == nullptr) return false;
  JS::RootedValue value(context, JS::ObjectValue(*made));
  return SetMember(context, object, name, value);
}

// Compiles and runs `text` in the realm entered, named `url` in errors and
// stacks; on failure the exception is left pending.
util::Status RunText(JSContext* context, std::string_view text, const char* url) {
  JS::CompileOptions options(context);
  options.setFileAndLine(url, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  JS::RootedValue ignored(context);
  if (!source.init(context, text.data(), text.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(context, options, source, &ignored)) {
    return util::Error("");
  }
  return util::Ok();
}

}  // namespace

// A function kept alive by its interpreter's realm.
class KeptFunction {
 public:
  KeptFunction(JSContext* context, JSObject* function) : function(context, function) {}
  JS::PersistentRootedObject function;
};

// What an interpreter holds in its thread's context: its global object and
// the functions handed out. Made, used and freed on that thread.
struct Vm::Realm {
  JS::PersistentRootedObject global;
  std::vector<std::unique_ptr<KeptFunction>> kept;
};

// The host functions offered to scripts.
struct Host {
  // write(line): one line on standard error, after the local date and time,
  // within the running call's console bound and deadline.
  static bool Write(JSContext* context, unsigned count, JS::Value* values) {
    JS::CallArgs args = JS::CallArgsFromVp(count, values);
    std::string line = args.length() > 0 ? ValueText(context, args[0]) : "";
    if (Vm* vm = current_vm) {
      // A standard error that stays blocked has the line dropped after half
      // the time the call has left, so that the call can still finish
      // before the watchdog ends it at its deadline.
      auto now = steady_clock::now();
      auto until = vm->deadline_ > now ? now + (vm->deadline_ - now) / 2 : now;
      WriteConsole(line, vm->console_, until);
    } else {
      ConsoleBudget budget;
      WriteConsole(line, budget, steady_clock::now() + kPrepareLimit);
    }
    args.rval().setUndefined();
    return true;
  }

  // readModule(name, fromFolder): [path, folder, source], or undefined.
  static bool ReadModuleFile(JSContext* context, unsigned count, JS::Value* values) {
    JS::CallArgs args = JS::CallArgsFromVp(count, values);
    std::string name = args.length() > 0 ? ValueText(context, args[0]) : "";
    std::string from = args.length() > 1 ? ValueText(context, args[1]) : "";
    std::optional<ModuleFile> file = ReadModule(name, from);
    if (!file) {
      args.rval().setUndefined();
      return true;
    }
    if (Vm* vm = current_vm; vm != nullptr && !vm->libraries_loaded_ && MentionsLibraries(file->source)) {
      vm->LoadLibraries();
      if (vm->Ended()) return false;
    }
    JS::RootedObject result(context, JS::NewArrayObject(context, 3));
    if (result == nullptr) return false;
    JS::RootedValue item(context);
    const std::string* parts[] = {&file->path, &file->folder, &file->source};
    for (uint32_t i = 0; i < 3; ++i) {
      if (!ToJs(context, json::Value(*parts[i]), &item) || !JS_DefineElement(context, result, i, item, JSPROP_ENUMERATE)) {
        return false;
      }
    }
    args.rval().setObject(*result);
    return true;
  }

  // getRandomValues(typedArray): fills an integer typed array from the
  // system's secure random source.
  static bool GetRandomValues(JSContext* context, unsigned count, JS::Value* values) {
    JS::CallArgs args = JS::CallArgsFromVp(count, values);
    JSObject* array = args.length() > 0 && args[0].isObject() ? &args[0].toObject() : nullptr;
    if (array == nullptr || !JS_IsTypedArrayObject(array) || JS_GetArrayBufferViewType(array) == js::Scalar::Float32 ||
        JS_GetArrayBufferViewType(array) == js::Scalar::Float64) {
      return Throw(context, "TypeError: getRandomValues needs an integer typed array");
    }
    size_t size = JS_GetArrayBufferViewByteLength(array);
    if (size > 65536) return Throw(context, "QuotaExceededError: getRandomValues takes at most 65536 bytes");
    if (size > 0) {
      bool shared = false;
      JS::AutoCheckCannotGC no_gc;
      auto* bytes = static_cast<unsigned char*>(JS_GetArrayBufferViewData(array, &shared, no_gc));
      if (RAND_bytes(bytes, static_cast<int>(size)) != 1) {
        return Throw(context, "Error: no secure random bytes available");
      }
    }
    args.rval().set(args[0]);
    return true;
  }

  // apilib.SleepMill(ms): sleeps the whole number of milliseconds, but never
  // past the deadline of the running call: a sleep that would end later
  // sleeps until the deadline and stops the call. Only this interpreter's
  // thread sleeps.
  static bool SleepMill(JSContext* context, unsigned count, JS::Value* values) {
    JS::CallArgs args = JS::CallArgsFromVp(count, values);
    args.rval().setUndefined();
    double number = 0;
    if (args.length() > 0 && !JS::ToNumber(context, args[0], &number)) {
      if (current_vm != nullptr && current_vm->Ended()) return false;
      JS_ClearPendingException(context);
      number = 0;
    }
    Vm* vm = current_vm;
    if (!(number >= 1) || vm == nullptr) return true;
    // Compared before any conversion: a huge or infinite number must not
    // overflow into a short sleep.
    std::chrono::duration<double, std::milli> sleep(std::floor(number));
    auto left = vm->deadline_ - steady_clock::now();
    bool whole = sleep < left;
    auto until = whole ? steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(sleep) : vm->deadline_;
    bool stopped = false;
    if (vm->stop_ != nullptr) {
      stopped = vm->stop_->SleepUntil(until);
    } else {
      std::this_thread::sleep_until(until);
    }
    if (stopped) {
      vm->stopped_ = true;
      return Throw(context, StoppedError().Text());
    }
    if (whole) return true;
    vm->timed_out_ = true;
    return Throw(context, vm->TimeLimitError().Text());
  }
};

bool OnScriptInterrupt(JSContext*) {
  Vm* vm = current_vm;
  if (vm == nullptr) return true;
  if (vm->stop_ != nullptr && vm->stop_->Stopped()) {
    vm->stopped_ = true;
    return false;
  }
  // Asked by the watchdog at the deadline, or by a stop of another
  // evaluator: only the first ends this call.
  if (steady_clock::now() >= vm->deadline_) {
    vm->timed_out_ = true;
    return false;
  }
  return !vm->Ended();
}

void OnScriptOutOfMemory(JSContext*, void*) {
  if (Vm* vm = current_vm) {
    vm->out_of_memory_ = true;
    vm->exhausted_ = true;
  }
}

void OnScriptCollected(JSContext* context, JSGCStatus status, JS::GCReason, void*) {
  Vm* vm = current_vm;
  if (status != JSGC_END || vm == nullptr || vm->realm_ == nullptr || vm->Ended()) return;
  // Near its bound the engine collects again and again while a script that
  // keeps what it allocates crawls on, rather than failing an allocation:
  // a full collection that leaves the heap this full, most of it this
  // realm's, ends the call as out of memory.
  const uint64_t bound = ScriptThreads::Get().HeapBytes();
  const uint64_t used = JS_GetGCParameter(context, JSGC_BYTES);
  if (used < bound / 10 * 9 || js::GetGCHeapUsageForObjectZone(vm->realm_->global) < used / 2) return;
  vm->out_of_memory_ = true;
  vm->exhausted_ = true;
  JS_RequestInterruptCallback(context);
}

// Sets the bounds of one use of the interpreter, on its thread.
class Vm::Watch {
 public:
  Watch(Vm* vm, const CallBounds& bounds) : vm_(vm), previous_(current_vm) {
    current_vm = vm;
    vm->limit_ = bounds.limit;
    vm->deadline_ = bounds.deadline;
    vm->stop_ = bounds.stop;
    vm->console_ = ConsoleBudget{.bound = bounds.console_bytes};
    vm->timed_out_ = false;
    vm->stopped_ = false;
    vm->out_of_memory_ = false;
    watched_ = vm->thread_.Watch(bounds.deadline);
  }
  ~Watch() {
    vm_->thread_.Watch(watched_);
    current_vm = previous_;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Vm* vm_;
  Vm* previous_;
  steady_clock::time_point watched_;
};

// Runs a callable on the interpreter's thread.
template <class Work>
class Vm::Task final : public ScriptTask {
 public:
  explicit Task(Work& work) : work_(work) {}
  void Run(JSContext*) override { work_(); }

 private:
  Work& work_;
};

template <class Work>
util::Status Vm::OnThread(const CallBounds& bounds, Work work) {
  Task<Work> task(work);
  switch (thread_.Run(task, bounds.deadline, bounds.stop)) {
    case Handed::kRan: return util::Ok();
    case Handed::kStopped: return StoppedError();
    case Handed::kTimedOut: break;
  }
  return util::Errorf("script stopped: it waited for its interpreter longer than the time limit of %s",
                      LimitText(bounds.limit));
}

Vm::Vm(ScriptThread& thread) : thread_(thread) {}

Vm::~Vm() {
  // Freed on its thread, later: the caller does not wait behind the calls
  // of other interpreters there.
  class Free final : public ScriptTask {
   public:
    Free(ScriptThread& thread, std::unique_ptr<Realm> realm, bool collect)
        : thread_(thread), realm_(std::move(realm)), collect_(collect) {}
    void Run(JSContext* context) override {
      realm_.reset();
      // What an exhausted realm held goes back to the heap before the next
      // call on the thread needs it. The engine's own triggers count per
      // realm, and a dropped realm allocates no more: once dropped ones may
      // hold half the heap, it is collected here.
      const size_t bound = ScriptThreads::Get().HeapBytes();
      if (collect_ || JS_GetGCParameter(context, JSGC_BYTES) > bound / 2) JS_GC(context);
      thread_.CollectWhenIdle();
    }

   private:
    ScriptThread& thread_;
    std::unique_ptr<Realm> realm_;
    bool collect_;
  };
  if (realm_ != nullptr) {
    if (thread_.IsCurrent()) {
      Free(thread_, std::move(realm_), exhausted_).Run(thread_.Context());
    } else {
      thread_.Post(std::make_unique<Free>(thread_, std::move(realm_), exhausted_));
    }
  }
  ScriptThreads::Get().Release(thread_);
}

util::Error Vm::TimeLimitError() const {
  return util::Errorf("script stopped: it ran longer than the time limit of %s", LimitText(limit_));
}

util::Error StoppedError() { return util::Error("script stopped: the service is stopping"); }

util::Error OutOfMemoryError() { return util::Error("script stopped: out of memory"); }

util::Error Vm::EndedError() const {
  if (stopped_) return StoppedError();
  if (out_of_memory_) return OutOfMemoryError();
  return TimeLimitError();
}

util::Error Vm::TakeError() {
  JSContext* context = thread_.Context();
  if (JS_IsThrowingOutOfMemory(context)) {
    out_of_memory_ = true;
    exhausted_ = true;
  }
  JS::RootedValue exception(context);
  const bool pending = JS_IsExceptionPending(context) && JS_GetPendingException(context, &exception);
  JS_ClearPendingException(context);
  if (Ended()) return EndedError();
  if (!pending) return util::Error("script ended with no exception");
  std::string text = ExceptionText(context, exception);
  JS_ClearPendingException(context);
  if (Ended()) return EndedError();
  return util::Error(text);
}

void Vm::LoadLibraries() {
  libraries_loaded_ = true;
  JSContext* context = thread_.Context();
  auto libraries = Libraries();
  auto compiled = CompiledLibraries(context);
  if (!libraries.ok() || !compiled.ok()) {
    library_error_ = libraries.ok() ? compiled.error() : libraries.error();
    return;
  }
  // Like preparing, running our own libraries is not part of the call that
  // needed them: they have the preparation's bound (and the stop), and the
  // call then goes on with its own deadline and console.
  CallBounds bounds = CallBounds::Within(kPrepareLimit);
  bounds.stop = stop_;
  const auto deadline = deadline_;
  const auto limit = limit_;
  const ConsoleBudget console = console_;
  {
    Watch watch(this, bounds);
    for (size_t i = 0; i < (*libraries)->size() && !library_error_; ++i) {
      JS::CompileOptions options(context);
      LibraryOptions(options, (**libraries)[i]);
      JS::InstantiateOptions instantiate(options);
      JS::RootedScript script(context, JS::InstantiateGlobalStencil(context, instantiate, (**compiled)[i].get()));
      JS::RootedValue ignored(context);
      if (script == nullptr || !JS_ExecuteScript(context, script, &ignored)) library_error_ = TakeError();
    }
    if (!library_error_ && !RunText(context, kAliases, "aliases").ok()) library_error_ = TakeError();
  }
  deadline_ = deadline;
  limit_ = limit;
  console_ = console;
}

util::Status Vm::EvaluateText(std::string_view text, const char* url, const CallBounds& bounds) {
  Watch watch(this, bounds);
  JSContext* context = thread_.Context();
  util::Status ran = RunText(context, text, url);
  if (ran.ok()) js::RunJobs(context);
  if (!ran.ok() || JS_IsExceptionPending(context) || Ended()) return TakeError();
  return util::Ok();
}

util::Status Vm::EvaluateHere(std::string_view script, const CallBounds& bounds) {
  JSAutoRealm entered(thread_.Context(), realm_->global);
  if (!libraries_loaded_ && MentionsLibraries(script)) {
    Watch watch(this, bounds);
    LoadLibraries();
    if (library_error_) return *library_error_;
  }
  return EvaluateText(script, std::string(kUserScriptName).c_str(), bounds);
}

util::Status Vm::Evaluate(std::string_view script, const CallBounds& bounds) {
  util::Status result = util::Ok();
  util::Status handed = OnThread(bounds, [&] { result = EvaluateHere(script, bounds); });
  if (!handed.ok()) return handed;
  return result;
}

JSObjectRef Vm::GlobalFunction(std::string_view name) {
  JSObjectRef found = nullptr;
  auto look = [&] {
    JSContext* context = thread_.Context();
    JSAutoRealm entered(context, realm_->global);
    JS::RootedValue value(context);
    if (!JS_GetProperty(context, realm_->global, std::string(name).c_str(), &value)) {
      JS_ClearPendingException(context);
      return;
    }
    if (!value.isObject() || !JS::IsCallable(&value.toObject())) return;
    realm_->kept.push_back(std::make_unique<KeptFunction>(context, &value.toObject()));
    found = realm_->kept.back().get();
  };
  if (!OnThread(CallBounds::Within(kPrepareLimit), look).ok()) return nullptr;
  return found;
}

util::Result<json::Value> Vm::CallHere(JSObjectRef function, const std::vector<json::Value>& args,
                                       const CallBounds& bounds) {
  JSContext* context = thread_.Context();
  JSAutoRealm entered(context, realm_->global);
  Watch watch(this, bounds);
  JS::RootedValueVector values(context);
  if (!values.resize(args.size())) return TakeError();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!ToJs(context, args[i], values[i])) return TakeError();
  }
  JS::RootedValue callee(context, JS::ObjectValue(*function->function));
  JS::RootedValue result(context);
  // With `this` undefined: a strict handler sees undefined, a sloppy one
  // the global object.
  if (!JS::Call(context, JS::UndefinedHandleValue, callee, JS::HandleValueArray(values), &result)) return TakeError();
  js::RunJobs(context);
  if (JS_IsExceptionPending(context) || Ended()) return TakeError();
  auto converted = FromJs(context, result, ResultLimits{.deadline = deadline_});
  // A stopped getter or proxy trap leaves no exception behind: the stop
  // itself decides.
  if (JS_IsThrowingOutOfMemory(context)) TakeError();
  JS_ClearPendingException(context);
  if (Ended()) return EndedError();
  if (!converted.ok() && steady_clock::now() >= deadline_) return TimeLimitError();
  return converted;
}

util::Result<json::Value> Vm::Call(JSObjectRef function, const std::vector<json::Value>& args,
                                   const CallBounds& bounds) {
  util::Result<json::Value> result = json::Value();
  util::Status handed = OnThread(bounds, [&] {
    try {
      result = CallHere(function, args, bounds);
    } catch (const std::bad_alloc&) {
      result = OutOfMemoryError();
    }
  });
  if (!handed.ok()) return handed.error();
  return result;
}

util::Status Vm::Prepare(bool libraries_first) {
  auto libraries = Libraries();
  if (!libraries.ok()) return libraries.error();
  JSContext* context = thread_.Context();
  JS::RealmOptions options;
  // Atomics, as scripts have always had them, but no shared memory to wait
  // on (the prelude removes the waits themselves).
  options.creationOptions().setSharedMemoryAndAtomicsEnabled(true).setDefineSharedArrayBufferConstructor(false);
  JS::RootedObject global(context,
                          JS_NewGlobalObject(context, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (global == nullptr) return util::Errorf("prepare interpreter: %s", TakeError().Text());
  realm_ = std::make_unique<Realm>();
  realm_->global.init(context, global);
  JSAutoRealm entered(context, global);
  if (!JS::InitRealmStandardClasses(context)) return util::Errorf("prepare interpreter: %s", TakeError().Text());

  // require, console and crypto.getRandomValues.
  {
    Watch watch(this, CallBounds::Within(kPrepareLimit));
    JS::CompileOptions compile(context);
    compile.setFileAndLine("prelude", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    JS::RootedValue install(context);
    JS::RootedObject host(context, JS_NewPlainObject(context));
    bool ok = source.init(context, kPrelude, std::strlen(kPrelude), JS::SourceOwnership::Borrowed) &&
              JS::Evaluate(context, compile, source, &install) && host != nullptr &&
              SetFunction(context, host, "write", &Guarded<&Host::Write>) &&
              SetFunction(context, host, "readModule", &Guarded<&Host::ReadModuleFile>) &&
              SetFunction(context, host, "getRandomValues", &Guarded<&Host::GetRandomValues>);
    JS::RootedValue argument(context, host == nullptr ? JS::UndefinedValue() : JS::ObjectValue(*host));
    JS::RootedValue ignored(context);
    ok = ok && JS::Call(context, JS::UndefinedHandleValue, install, JS::HandleValueArray(argument), &ignored);
    if (!ok) return util::Errorf("prepare interpreter: %s", TakeError().Text());
  }

  JS::RootedObject state(context, JS_NewPlainObject(context));
  JS::RootedValue state_value(context, state == nullptr ? JS::UndefinedValue() : JS::ObjectValue(*state));
  if (state == nullptr || !SetMember(context, global, "_state", state_value)) {
    return ScriptError(kStateErrorCode, TakeError());
  }

  JS::RootedObject apilib(context, JS_NewPlainObject(context));
  JS::RootedValue apilib_value(context, apilib == nullptr ? JS::UndefinedValue() : JS::ObjectValue(*apilib));
  if (apilib == nullptr || !SetFunction(context, apilib, "SleepMill", &Guarded<&Host::SleepMill>) ||
      !SetMember(context, global, "apilib", apilib_value)) {
    return util::Errorf("prepare interpreter: %s", TakeError().Text());
  }
  if (libraries_first) {
    Watch watch(this, CallBounds::Within(kPrepareLimit));
    LoadLibraries();
  }
  if (library_error_) return ScriptError(kLibraryErrorCode, *library_error_);
  return util::Ok();
}

util::Result<std::unique_ptr<Vm>> GetVm(bool libraries_first, const CallBounds& wait) {
  std::unique_ptr<Vm> vm(new Vm(ScriptThreads::Get().Place()));
  util::Status prepared = util::Ok();
  util::Status handed = vm->OnThread(wait, [&] { prepared = vm->Prepare(libraries_first); });
  if (!handed.ok()) return handed.error();
  if (!prepared.ok()) return prepared.error();
  return vm;
}

util::Result<std::unique_ptr<Vm>> GetVm(bool libraries_first) {
  return GetVm(libraries_first, CallBounds::Within(kPrepareLimit));
}

}  // namespace computed::expr::script
