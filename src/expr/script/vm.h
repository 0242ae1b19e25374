#pragma once

#include <js/GCAPI.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "expr/script/call_gate.h"
#include "expr/script/console.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script {

class ScriptThread;

// What bounds one call into an interpreter.
struct CallBounds {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit{0};  // named in the time-limit error
  StopSignal* stop = nullptr;          // ends the call once raised
  size_t console_bytes = kDefaultConsoleBytesPerCall;

  // The bounds of a call that starts now.
  static CallBounds Within(std::chrono::milliseconds limit) {
    return CallBounds{.deadline = std::chrono::steady_clock::now() + limit, .limit = limit};
  }
};

// The error of a call ended by its evaluator's stop.
util::Error StoppedError();

// The error of a call that ran out of its thread's heap.
util::Error OutOfMemoryError();

// A function held by an interpreter for as long as it lives (the handle the
// evaluator has always called its handler by).
class KeptFunction;
using JSObjectRef = const KeptFunction*;

// One interpreter: a realm of its own, with the libraries and host objects,
// on the script thread it was placed on when made. Any thread may use it:
// each use is handed to that thread and waits at most until the deadline of
// its bounds (a wait that ends there fails like a call past its time limit).
// Not safe for concurrent use: its owner serializes calls.
class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs `script` at top level. Its errors carry the interpreter's text.
  util::Status Evaluate(std::string_view script, const CallBounds& bounds);
  util::Status Evaluate(std::string_view script, std::chrono::milliseconds limit) {
    return Evaluate(script, CallBounds::Within(limit));
  }

  // The global `name` when it holds a function, else null. It stays alive as
  // long as this interpreter, even if the global is replaced.
  JSObjectRef GlobalFunction(std::string_view name);

  // The error of running the libraries, when the first use of one failed;
  // the interpreter is then unusable.
  const std::optional<util::Error>& LibraryError() const { return library_error_; }

  // Whether a use of this interpreter ran out of its thread's heap: the
  // interpreter is then to be dropped, so that what its realm holds is freed.
  bool Exhausted() const { return exhausted_; }

  // Calls `function` with `this` undefined and `args`, converting both ways.
  util::Result<json::Value> Call(JSObjectRef function, const std::vector<json::Value>& args,
                                 const CallBounds& bounds);
  util::Result<json::Value> Call(JSObjectRef function, const std::vector<json::Value>& args,
                                 std::chrono::milliseconds limit) {
    return Call(function, args, CallBounds::Within(limit));
  }

 private:
  friend util::Result<std::unique_ptr<Vm>> GetVm(bool libraries_first, const CallBounds& wait);
  friend struct Host;
  friend bool OnScriptInterrupt(JSContext* context);
  friend void OnScriptOutOfMemory(JSContext* context, void* data);
  friend void OnScriptCollected(JSContext* context, JSGCStatus status, JS::GCReason reason, void* data);
  struct Realm;
  class Watch;
  template <class Work>
  class Task;
  explicit Vm(ScriptThread& thread);

  // Runs `work()` on the interpreter's thread, waiting at most until the
  // deadline of `bounds`; the error of a wait that ended without it.
  template <class Work>
  util::Status OnThread(const CallBounds& bounds, Work work);

  // On the interpreter's thread.
  util::Status Prepare(bool libraries_first);
  util::Status EvaluateHere(std::string_view script, const CallBounds& bounds);
  util::Status EvaluateText(std::string_view text, const char* url, const CallBounds& bounds);
  util::Result<json::Value> CallHere(JSObjectRef function, const std::vector<json::Value>& args,
                                     const CallBounds& bounds);
  // Runs the seven libraries and their aliases, as every interpreter did
  // when it was prepared, before the first text that may use them.
  void LoadLibraries();
  // The error of the pending exception, which is cleared; the engine's own
  // end of the script (time limit, stop, out of memory) comes first.
  util::Error TakeError();
  util::Error TimeLimitError() const;
  // The error of a call the engine ended: the stop's, the heap's or the time
  // limit's.
  util::Error EndedError() const;
  bool Ended() const { return timed_out_ || stopped_ || out_of_memory_; }

  ScriptThread& thread_;
  std::unique_ptr<Realm> realm_;  // made, used and freed on thread_
  // Of the running call.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds limit_{0};
  StopSignal* stop_ = nullptr;
  ConsoleBudget console_;
  bool timed_out_ = false;
  bool stopped_ = false;
  bool out_of_memory_ = false;
  bool exhausted_ = false;
  bool libraries_loaded_ = false;  // or being loaded
  std::optional<util::Error> library_error_;
};

// A new interpreter with require, console, _state, the seven libraries in
// their order, their aliases and apilib. The libraries run before the first
// text (script or module) that names them or may reach them (see
// MentionsLibraries in vm.cc), so that a script that uses none does not pay
// for them. Errors: a response error with code
// 100040001 (setting _state) or 100040002 (a library), or the libraries'
// start-up error.
// With `libraries_first` they run while it is prepared, as they always did.
// The wait for its thread ends at the deadline of `wait`, or its stop.
util::Result<std::unique_ptr<Vm>> GetVm(bool libraries_first, const CallBounds& wait);
util::Result<std::unique_ptr<Vm>> GetVm(bool libraries_first = false);

}  // namespace computed::expr::script
