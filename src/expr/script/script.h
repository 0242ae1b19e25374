#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expr/script/call_gate.h"
#include "expr/script/expiring_cache.h"
#include "expr/script/vm.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script {

// Runs `script` (which defines a global function handler) with `args`; the id
// is the MD5 of the text.
util::Result<json::Value> Run(std::string_view script, const std::vector<json::Value>& args);

// Runs `script` in the interpreter of `project`: the same text in two
// projects runs in two interpreters, so that no tenant sees another's
// `_state`.
util::Result<json::Value> RunInProject(std::string_view project, std::string_view script,
                                       const std::vector<json::Value>& args);

// Runs `script` with `args` in the interpreter cached under `id`, preparing
// one (libraries, globals, the script itself) when none is cached.
util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                           const std::vector<json::Value>& args);

// The time limit of every call (default 10 s).
void SetTimeLimit(std::chrono::milliseconds limit);

// The most calls of one interpreter running or waiting for it at once; 0
// (the default) sets no bound.
void SetMaxCallsPerScript(int64_t calls);

// Bytes one call may write through its console.
void SetConsoleBytesPerCall(size_t bytes);

// Whether every interpreter runs the libraries while it is prepared (true)
// or before the first text that may use them (false, the default).
void SetLibrariesFirst(bool first);

// Ends the calls running and waiting and refuses new ones: the service is
// stopping.
void StopScripts();

// Frees the process's interpreters unused for five minutes; the service's
// scheduler calls it every Evaluator::kSweepEvery.
void SweepInstances();

// The key of `script`'s interpreter in `project`: the project's length
// first, so that no project and id run together into another's.
std::string InstanceKey(std::string_view project, std::string_view script);

// Marks the error of a call refused at once because its script already held
// its share of the calls.
struct Refused {};
bool IsRefused(const util::Error& error);

// The id of a script: the MD5 digest of its text in lowercase hexadecimal.
std::string ScriptId(std::string_view script);

// One prepared interpreter holding a user's script.
struct JsVm {
  CallGate gate;            // serializes every use of VM
  std::unique_ptr<Vm> VM;   // prepared by the first call that enters
  JSObjectRef Handler = nullptr;  // the script's global function handler
  std::string Script;       // the script text last run in VM
};

// The instance cache and the calls through it. The process uses one (behind
// the functions above); tests make their own with a clock they move.
class Evaluator {
 public:
  using Clock = ExpiringCache<std::shared_ptr<JsVm>>::Clock;
  static constexpr std::chrono::minutes kLifetime{5};
  static constexpr std::chrono::minutes kSweepEvery{10};
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{10'000};

  explicit Evaluator(Clock clock = &std::chrono::steady_clock::now);

  util::Result<json::Value> Run(std::string_view script, const std::vector<json::Value>& args);
  util::Result<json::Value> RunInProject(std::string_view project, std::string_view script,
                                         const std::vector<json::Value>& args);
  util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                             const std::vector<json::Value>& args);
  util::Result<std::shared_ptr<JsVm>> GetJsVm(std::string_view id, std::string_view script);

  // Drops the instances unused for kLifetime and returns how many. Their
  // interpreters are freed after the cache's lock is released (or by the
  // last call still using one, when it ends).
  size_t Sweep();

  void SetTimeLimit(std::chrono::milliseconds limit) { time_limit_ms_ = limit.count(); }
  std::chrono::milliseconds TimeLimit() const { return std::chrono::milliseconds(time_limit_ms_.load()); }

  // A call that would make more than `calls` of one interpreter running or
  // waiting fails at once; 0 sets no bound. So one script that hangs holds
  // at most that many of the service's handler slots.
  void SetMaxCallsPerScript(int64_t calls) { max_calls_per_script_ = calls; }
  void SetConsoleBytesPerCall(size_t bytes) { console_bytes_ = bytes; }
  void SetLibrariesFirst(bool first) { libraries_first_ = first; }

  // Ends every call running or waiting with the stopped error, and every
  // later one before it starts.
  void Stop();

 private:
  // Runs `script` under `key`, the id of its interpreter in the cache.
  util::Result<json::Value> RunInInstance(std::string_view key, std::string_view script,
                                          const std::vector<json::Value>& args);
  // The prepared instance under `key`, holding `script` and entered within
  // `bounds`: the caller calls Leave on its gate. When it had to prepare the
  // interpreter or load the script, `bounds` start again from then.
  util::Result<std::shared_ptr<JsVm>> Enter(std::string_view key, std::string_view script, CallBounds& bounds);
  CallBounds BoundsFromNow();

  ExpiringCache<std::shared_ptr<JsVm>> cache_;
  std::atomic<int64_t> time_limit_ms_{kDefaultTimeLimit.count()};
  std::atomic<int64_t> max_calls_per_script_{0};
  std::atomic<size_t> console_bytes_{kDefaultConsoleBytesPerCall};
  std::atomic<bool> libraries_first_{false};
  StopSignal stop_;
};

// The process's evaluator.
Evaluator& DefaultEvaluator();

}  // namespace computed::expr::script
