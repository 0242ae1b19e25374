#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "expr/script/expiring_cache.h"
#include "expr/script/vm.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script {

// Runs `script` (which defines a global function handler) with `args`; the id
// is the MD5 of the text.
util::Result<json::Value> Run(std::string_view script, const std::vector<json::Value>& args);

// Runs `script` with `args` in the interpreter cached under `id`, preparing
// one (libraries, globals, the script itself) when none is cached.
util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                           const std::vector<json::Value>& args);

// The time limit of every call (default 10 s).
void SetTimeLimit(std::chrono::milliseconds limit);

// Frees the process's interpreters unused for five minutes; the service's
// scheduler calls it every Evaluator::kSweepEvery.
void SweepInstances();

// The id of a script: the MD5 digest of its text in lowercase hexadecimal.
std::string ScriptId(std::string_view script);

// One prepared interpreter holding a user's script.
struct JsVm {
  std::mutex lock;          // serializes every use of VM
  std::unique_ptr<Vm> VM;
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
  util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                             const std::vector<json::Value>& args);
  util::Result<std::shared_ptr<JsVm>> GetJsVm(std::string_view id, std::string_view script);

  // Drops the instances unused for kLifetime and returns how many. Their
  // interpreters are freed after the cache's lock is released (or by the
  // last call still using one, when it ends).
  size_t Sweep();

  void SetTimeLimit(std::chrono::milliseconds limit) { time_limit_ms_ = limit.count(); }
  std::chrono::milliseconds TimeLimit() const { return std::chrono::milliseconds(time_limit_ms_.load()); }

 private:
  ExpiringCache<std::shared_ptr<JsVm>> cache_;
  std::atomic<int64_t> time_limit_ms_{kDefaultTimeLimit.count()};
};

// The process's evaluator.
Evaluator& DefaultEvaluator();

}  // namespace computed::expr::script
