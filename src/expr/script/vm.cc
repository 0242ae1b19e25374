#include "expr/script/vm.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <mutex>
#include <thread>

#include "expr/script/convert.h"
#include "expr/script/engine.h"
#include "expr/script/errors.h"
#include "expr/script/js_string.h"
#include "expr/script/libraries.h"
#include "expr/script/modules.h"
#include "expr/script/prelude.h"
#include "util/format.h"

namespace computed::expr::script {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Preparing an interpreter runs only our own code; the bound only guards
// against a hang.
constexpr milliseconds kPrepareLimit{60'000};

// How much CPU time the engine lets a script run between two looks at the
// call's deadline (its timer is coarser: tens of milliseconds more). A call
// ends that late after its deadline at most; a shorter period costs more
// timer wake-ups while scripts run.
constexpr std::chrono::duration<double> kCheckEvery{0.02};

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

// The interpreter running on this thread, for the host functions.
thread_local Vm* current_vm = nullptr;

JSValueRef Throw(JSContextRef context, const std::string& message, JSValueRef* exception) {
  JsString text(message);
  JSValueRef argument = JSValueMakeString(context, text.get());
  *exception = JSObjectMakeError(context, 1, &argument, nullptr);
  return JSValueMakeUndefined(context);
}

std::string LimitText(milliseconds limit) {
  if (limit.count() % 1000 == 0) return util::Format("%ds", limit.count() / 1000);
  return util::Format("%dms", limit.count());
}

void SetGlobal(JSContextRef context, JSObjectRef object, std::string_view name, JSValueRef value) {
  JsString key(name);
  JSObjectSetProperty(context, object, key.get(), value, kJSPropertyAttributeNone, nullptr);
}

// A host function that lets no C++ exception (such as running out of memory)
// unwind through the engine's frames: it becomes a script exception.
template <JSObjectCallAsFunctionCallback function>
JSValueRef Guarded(JSContextRef context, JSObjectRef callee, JSObjectRef self, size_t count,
                   const JSValueRef arguments[], JSValueRef* exception) {
  try {
    return function(context, callee, self, count, arguments, exception);
  } catch (const std::exception& error) {
    return Throw(context, std::string("Error: ") + error.what(), exception);
  }
}

JSObjectRef HostFunction(JSContextRef context, JSObjectCallAsFunctionCallback function) {
  return JSObjectMakeFunctionWithCallback(context, nullptr, function);
}

}  // namespace

// The host functions offered to scripts.
struct Host {
  // write(line): one line on standard error, after the local date and time,
  // within the running call's console bound and deadline.
  static JSValueRef Write(JSContextRef context, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[],
                          JSValueRef*) {
    std::string line = count > 0 ? ValueText(context, arguments[0]) : "";
    if (Vm* vm = current_vm) {
      WriteConsole(line, vm->console_, vm->deadline_);
    } else {
      ConsoleBudget budget;
      WriteConsole(line, budget, steady_clock::now() + kPrepareLimit);
    }
    return JSValueMakeUndefined(context);
  }

  // readModule(name, fromFolder): [path, folder, source], or undefined.
  static JSValueRef ReadModuleFile(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                                   const JSValueRef arguments[], JSValueRef*) {
    std::string name = count > 0 ? ValueText(context, arguments[0]) : "";
    std::string from = count > 1 ? ValueText(context, arguments[1]) : "";
    std::optional<ModuleFile> file = ReadModule(name, from);
    if (!file) return JSValueMakeUndefined(context);
    if (Vm* vm = current_vm; vm != nullptr && !vm->libraries_loaded_ && MentionsLibraries(file->source)) {
      vm->LoadLibraries();
    }
    JSObjectRef result = JSObjectMakeArray(context, 0, nullptr, nullptr);
    JSObjectSetPropertyAtIndex(context, result, 0, ToJs(context, json::Value(file->path)), nullptr);
    JSObjectSetPropertyAtIndex(context, result, 1, ToJs(context, json::Value(file->folder)), nullptr);
    JSObjectSetPropertyAtIndex(context, result, 2, ToJs(context, json::Value(file->source)), nullptr);
    return result;
  }

  // getRandomValues(typedArray): fills an integer typed array from the
  // system's secure random source.
  static JSValueRef GetRandomValues(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                                    const JSValueRef arguments[], JSValueRef* exception) {
    JSTypedArrayType type = count > 0 ? JSValueGetTypedArrayType(context, arguments[0], nullptr) : kJSTypedArrayTypeNone;
    if (type == kJSTypedArrayTypeNone || type == kJSTypedArrayTypeArrayBuffer || type == kJSTypedArrayTypeFloat32Array ||
        type == kJSTypedArrayTypeFloat64Array) {
      return Throw(context, "TypeError: getRandomValues needs an integer typed array", exception);
    }
    JSObjectRef array = JSValueToObject(context, arguments[0], nullptr);
    size_t size = JSObjectGetTypedArrayByteLength(context, array, nullptr);
    if (size > 65536) return Throw(context, "QuotaExceededError: getRandomValues takes at most 65536 bytes", exception);
    auto* bytes = static_cast<unsigned char*>(JSObjectGetTypedArrayBytesPtr(context, array, nullptr)) +
                  JSObjectGetTypedArrayByteOffset(context, array, nullptr);
    if (size > 0 && RAND_bytes(bytes, static_cast<int>(size)) != 1) {
      return Throw(context, "Error: no secure random bytes available", exception);
    }
    return arguments[0];
  }

  // apilib.SleepMill(ms): sleeps the whole number of milliseconds, but never
  // past the deadline of the running call: a sleep that would end later
  // sleeps until the deadline and stops the call.
  static JSValueRef SleepMill(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                              const JSValueRef arguments[], JSValueRef* exception) {
    double number = count > 0 ? JSValueToNumber(context, arguments[0], nullptr) : 0;
    Vm* vm = current_vm;
    if (!(number >= 1) || vm == nullptr) return JSValueMakeUndefined(context);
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
      return Throw(context, StoppedError().Text(), exception);
    }
    if (whole) return JSValueMakeUndefined(context);
    vm->timed_out_ = true;
    return Throw(context, vm->TimeLimitError().Text(), exception);
  }

  // Called by the engine after every kCheckEvery of CPU time the script runs:
  // ends it once its call is past the deadline.
  static bool ShouldTerminate(JSContextRef, void* data) {
    auto* vm = static_cast<Vm*>(data);
    if (vm->stop_ != nullptr && vm->stop_->Stopped()) {
      vm->stopped_ = true;
      return true;
    }
    if (steady_clock::now() >= vm->deadline_) {
      vm->timed_out_ = true;
      return true;
    }
    // Spared, the script runs on unwatched unless the limit is set again.
    vm->ArmWatchdog();
    return false;
  }
};

// Sets the deadline of one call into the interpreter.
class Vm::Watch {
 public:
  Watch(Vm* vm, const CallBounds& bounds) : previous_(current_vm) {
    current_vm = vm;
    vm->limit_ = bounds.limit;
    vm->deadline_ = bounds.deadline;
    vm->stop_ = bounds.stop;
    vm->console_ = ConsoleBudget{.bound = bounds.console_bytes};
    vm->timed_out_ = false;
    vm->stopped_ = false;
  }
  ~Watch() { current_vm = previous_; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Vm* previous_;
};

Vm::Vm() : group_(JSContextGroupCreate()), context_(JSGlobalContextCreateInGroup(group_, nullptr)) { ArmWatchdog(); }

void Vm::LoadLibraries() {
  libraries_loaded_ = true;
  auto libraries = Libraries();
  if (!libraries.ok()) {
    library_error_ = libraries.error();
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
  for (const Library& library : **libraries) {
    if (auto ran = EvaluateText(library.source, library.url, bounds); !ran.ok()) {
      library_error_ = ran.error();
      break;
    }
  }
  if (!library_error_) {
    JsString aliases(kAliases);
    JsString url("aliases");
    if (auto ran = EvaluateText(aliases.get(), url.get(), bounds); !ran.ok()) library_error_ = ran.error();
  }
  deadline_ = deadline;
  limit_ = limit;
  console_ = console;
}

void Vm::ArmWatchdog() {
  // The engine's watchdog counts CPU time from every entry and then asks
  // ShouldTerminate, which holds each call to its own wall-clock deadline
  // however often the call enters (getters read while converting the result
  // enter again). Armed once per interpreter, and again by ShouldTerminate.
  JSContextGroupSetExecutionTimeLimit(group_, kCheckEvery.count(), &Host::ShouldTerminate, this);
}

Vm::~Vm() {
  for (JSObjectRef function : kept_) JSValueUnprotect(context_, function);
  JSGlobalContextRelease(context_);
  JSContextGroupRelease(group_);
}

util::Error Vm::TimeLimitError() const {
  return util::Errorf("script stopped: it ran longer than the time limit of %s", LimitText(limit_));
}

util::Error StoppedError() { return util::Error("script stopped: the service is stopping"); }

util::Error Vm::EndedError() const { return stopped_ ? StoppedError() : TimeLimitError(); }

util::Status Vm::EvaluateText(JSStringRef script, JSStringRef url, const CallBounds& bounds) {
  Watch watch(this, bounds);
  JSValueRef exception = nullptr;
  JSValueRef result = JSEvaluateScript(context_, script, nullptr, url, 1, &exception);
  if (Ended()) return EndedError();
  if (result == nullptr) return util::Error(ExceptionText(context_, exception));
  return util::Ok();
}

util::Status Vm::Evaluate(std::string_view script, const CallBounds& bounds) {
  if (!libraries_loaded_ && MentionsLibraries(script)) {
    Watch watch(this, bounds);
    LoadLibraries();
    if (library_error_) return *library_error_;
  }
  JsString text(script);
  JsString url(kUserScriptName);
  return EvaluateText(text.get(), url.get(), bounds);
}

JSObjectRef Vm::GlobalFunction(std::string_view name) {
  JsString key(name);
  JSValueRef value = JSObjectGetProperty(context_, JSContextGetGlobalObject(context_), key.get(), nullptr);
  if (value == nullptr || !JSValueIsObject(context_, value)) return nullptr;
  JSObjectRef function = JSValueToObject(context_, value, nullptr);
  if (!JSObjectIsFunction(context_, function)) return nullptr;
  // Called through the engine's interface with no `this`, a function would
  // get the global object; bound, it gets undefined.
  JsString bind_name("bind");
  JSValueRef bind = JSObjectGetProperty(context_, function, bind_name.get(), nullptr);
  JSValueRef undefined = JSValueMakeUndefined(context_);
  JSValueRef bound = nullptr;
  if (bind != nullptr && JSValueIsObject(context_, bind)) {
    bound = JSObjectCallAsFunction(context_, JSValueToObject(context_, bind, nullptr), function, 1, &undefined, nullptr);
  }
  if (bound != nullptr && JSValueIsObject(context_, bound)) function = JSValueToObject(context_, bound, nullptr);
  JSValueProtect(context_, function);
  kept_.push_back(function);
  return function;
}

util::Result<json::Value> Vm::Call(JSObjectRef function, const std::vector<json::Value>& args,
                                   const CallBounds& bounds) {
  Watch watch(this, bounds);
  try {
    // Converted arguments must stay reachable while more are made: the
    // collector sees those held on the stack; beyond a few, an array holds them.
    constexpr size_t kOnStack = 8;
    JSValueRef on_stack[kOnStack];
    std::vector<JSValueRef> on_heap;
    JSObjectRef holder = nullptr;
    JSValueRef* values = on_stack;
    if (args.size() > kOnStack) {
      holder = JSObjectMakeArray(context_, 0, nullptr, nullptr);
      on_heap.resize(args.size());
      values = on_heap.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      values[i] = ToJs(context_, args[i]);
      if (holder != nullptr) JSObjectSetPropertyAtIndex(context_, holder, static_cast<unsigned>(i), values[i], nullptr);
    }
    JSValueRef exception = nullptr;
    JSValueRef result = JSObjectCallAsFunction(context_, function, nullptr, args.size(), values, &exception);
    if (Ended()) return EndedError();
    if (result == nullptr) return util::Error(ExceptionText(context_, exception));
    auto converted = FromJs(context_, result, ResultLimits{.deadline = deadline_});
    // A stopped getter or proxy trap may leave no exception behind (reading
    // the names of members reports none): the stop itself decides.
    if (Ended()) return EndedError();
    if (!converted.ok() && steady_clock::now() >= deadline_) return TimeLimitError();
    return converted;
  } catch (const std::bad_alloc&) {
    return util::Error("script stopped: out of memory");
  }
}

util::Result<std::unique_ptr<Vm>> GetVm(bool libraries_first) {
  auto libraries = Libraries();
  if (!libraries.ok()) return libraries.error();
  InitEngine();
  std::unique_ptr<Vm> vm(new Vm());
  JSGlobalContextRef context = vm->context_;
  JSObjectRef global = JSContextGetGlobalObject(context);

  // require, console and crypto.getRandomValues.
  {
    Vm::Watch watch(vm.get(), CallBounds::Within(kPrepareLimit));
    JsString prelude(kPrelude);
    JsString url("prelude");
    JSValueRef exception = nullptr;
    JSValueRef install = JSEvaluateScript(context, prelude.get(), nullptr, url.get(), 1, &exception);
    JSObjectRef host = JSObjectMake(context, nullptr, nullptr);
    SetGlobal(context, host, "write", HostFunction(context, &Guarded<&Host::Write>));
    SetGlobal(context, host, "readModule", HostFunction(context, &Guarded<&Host::ReadModuleFile>));
    SetGlobal(context, host, "getRandomValues", HostFunction(context, &Guarded<&Host::GetRandomValues>));
    JSValueRef argument = host;
    if (install != nullptr) {
      JSObjectCallAsFunction(context, JSValueToObject(context, install, nullptr), nullptr, 1, &argument, &exception);
    }
    if (exception != nullptr) return util::Errorf("prepare interpreter: %s", ExceptionText(context, exception));
  }

  JsString state_name("_state");
  JSValueRef exception = nullptr;
  JSObjectSetProperty(context, global, state_name.get(), JSObjectMake(context, nullptr, nullptr),
                      kJSPropertyAttributeNone, &exception);
  if (exception != nullptr) {
    return ScriptError(kStateErrorCode, util::Error(ExceptionText(context, exception)));
  }

  JSObjectRef apilib = JSObjectMake(context, nullptr, nullptr);
  SetGlobal(context, apilib, "SleepMill", HostFunction(context, &Guarded<&Host::SleepMill>));
  SetGlobal(context, global, "apilib", apilib);
  if (libraries_first) {
    Vm::Watch watch(vm.get(), CallBounds::Within(kPrepareLimit));
    vm->LoadLibraries();
  }
  if (vm->library_error_) return ScriptError(kLibraryErrorCode, *vm->library_error_);
  return vm;
}

}  // namespace computed::expr::script
