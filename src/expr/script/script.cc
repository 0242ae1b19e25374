#include "expr/script/script.h"

#include <openssl/evp.h>

#include "expr/script/errors.h"
#include "json/response_error.h"
#include "expr/script/in_flight.h"
#include "expr/script/script_threads.h"
#include "metrics/service_metrics.h"
#include "util/format.h"

namespace computed::expr::script {
namespace {

// Runs `script` in `instance`'s interpreter and takes its handler. The caller
// is inside the instance's gate.
util::Status Load(JsVm& instance, std::string_view script, const CallBounds& bounds) {
  if (auto ran = instance.VM->Evaluate(script, bounds); !ran.ok()) return ScriptError(kScriptErrorCode, ran.error());
  JSObjectRef handler = instance.VM->GlobalFunction("handler");
  if (handler == nullptr) return HandlerError();
  instance.Handler = handler;
  instance.Script = std::string(script);
  return util::Ok();
}

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return util::Format("%ds", limit.count() / 1000);
  return util::Format("%dms", limit.count());
}

// The error of a call that did not get into its interpreter.
util::Error NotEnteredError(CallGate::Entry entry, const CallBounds& bounds, int64_t max_calls) {
  switch (entry) {
    case CallGate::Entry::kTooMany:
      return util::Errorf("script stopped: %d calls of this script are already running or waiting", max_calls)
          .WithDetail(Refused{});
    case CallGate::Entry::kTimedOut:
      return util::Errorf("script stopped: it waited for its interpreter longer than the time limit of %s",
                          LimitText(bounds.limit));
    default: return StoppedError();
  }
}

// The library error of `instance`'s interpreter, if running the libraries
// failed: the interpreter is dropped (the next call prepares another).
std::optional<util::Error> TakeLibraryError(JsVm& instance) {
  if (instance.VM == nullptr || !instance.VM->LibraryError()) return std::nullopt;
  util::Error error = ScriptError(kLibraryErrorCode, *instance.VM->LibraryError());
  instance.Handler = nullptr;
  instance.Script.clear();
  instance.VM.reset();
  return error;
}

// Drops `instance`'s interpreter when a use of it ran out of its thread's
// heap, so that what its realm holds is freed; the next call prepares
// another.
void DropIfExhausted(JsVm& instance) {
  if (instance.VM == nullptr || !instance.VM->Exhausted()) return;
  instance.Handler = nullptr;
  instance.Script.clear();
  instance.VM.reset();
}

}  // namespace

bool IsRefused(const util::Error& error) {
  const json::ResponseError* response = json::AsResponseError(error);
  return response != nullptr && response->ERR && response->ERR->As<Refused>() != nullptr;
}

std::string ScriptId(std::string_view script) {
  // Digested on every call: the algorithm is fetched once and each thread
  // reuses its context, which saves more than digesting a short script costs.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestInit_ex2(context.get(), md5, nullptr);
  EVP_DigestUpdate(context.get(), script.data(), script.size());
  EVP_DigestFinal_ex(context.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * size, '0');
  for (unsigned i = 0; i < size; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 15];
  }
  return id;
}

std::string InstanceKey(std::string_view project, std::string_view script) {
  // On every call of a tag's script: appended rather than formatted.
  std::string key = std::to_string(project.size());
  key += ':';
  key += project;
  key += '/';
  key += ScriptId(script);
  return key;
}

Evaluator::Evaluator(Clock clock) : cache_(kLifetime, std::move(clock)) {}

void Evaluator::Stop() {
  stop_.Stop();
  // Calls handed to a script thread end there: waiting ones at once,
  // running ones at the interrupt.
  if (ScriptThreads* threads = ScriptThreads::Started()) threads->Stopped(&stop_);
}

size_t Evaluator::Sweep() { return cache_.Sweep().size(); }

CallBounds Evaluator::BoundsFromNow() {
  CallBounds bounds = CallBounds::Within(TimeLimit());
  bounds.stop = &stop_;
  bounds.console_bytes = console_bytes_.load();
  return bounds;
}

util::Result<std::shared_ptr<JsVm>> Evaluator::Enter(std::string_view key, std::string_view script,
                                                     CallBounds& bounds) {
  if (stop_.Stopped()) return StoppedError();
  // Calls racing on a new script share one instance: each preparing its own
  // would let them all run at once, past the script's share.
  auto [instance, expired] = cache_.GetOrInsert(key, [] { return std::make_shared<JsVm>(); });
  expired.reset();
  const int64_t max_calls = max_calls_per_script_.load();
  CallGate::Entry entry = instance->gate.Enter(bounds.deadline, max_calls, stop_);
  if (entry != CallGate::Entry::kEntered) {
    if (entry == CallGate::Entry::kTooMany) metrics::Service().script_calls_refused.Inc();
    return ScriptError(kCallErrorCode, NotEnteredError(entry, bounds, max_calls));
  }
  bool prepared = false;
  if (instance->VM == nullptr) {
    // Prepared by the first call inside; a failure leaves it to the next.
    // Its wait for a script thread counts against the call's time limit.
    auto vm = GetVm(libraries_first_.load(), bounds);
    if (!vm.ok()) {
      instance->gate.Leave();
      // A wait for the thread that ended is the call's failure; the
      // libraries' and _state's errors carry their own codes.
      if (json::AsResponseError(vm.error()) == nullptr && vm.error().Text().starts_with("script stopped:")) {
        return ScriptError(kCallErrorCode, vm.error());
      }
      return vm.error();
    }
    instance->VM = std::move(*vm);
    prepared = true;
  }
  // Equal texts have equal digests: comparing the texts decides the same.
  if (instance->Script != script) {
    if (auto loaded = Load(*instance, script, BoundsFromNow()); !loaded.ok()) {
      std::optional<util::Error> library = TakeLibraryError(*instance);
      DropIfExhausted(*instance);
      instance->gate.Leave();
      return library ? *library : loaded.error();
    }
    prepared = true;
  }
  // Preparing the interpreter and loading the script are not part of the
  // call: its time starts again after them.
  if (prepared) bounds = BoundsFromNow();
  // Each use restarts the instance's lifetime.
  cache_.Put(key, instance);
  return instance;
}

util::Result<std::shared_ptr<JsVm>> Evaluator::GetJsVm(std::string_view id, std::string_view script) {
  ScriptThreads::Get();
  CallBounds bounds = BoundsFromNow();
  auto instance = Enter(id, script, bounds);
  if (instance.ok()) (*instance)->gate.Leave();
  return instance;
}

util::Result<json::Value> Evaluator::RunInInstance(std::string_view key, std::string_view script,
                                                   const std::vector<json::Value>& args) {
  InFlight in_flight;
  // Starting the script threads (on the process's first call) is not part
  // of any call's time.
  ScriptThreads::Get();
  // The wait for the interpreter counts against the call's time limit.
  CallBounds bounds = BoundsFromNow();
  auto instance = Enter(key, script, bounds);
  if (!instance.ok()) return instance.error();
  JsVm& vm = **instance;
  InsideGate inside(vm.gate);
  auto result = vm.VM->Call(vm.Handler, args, bounds);
  if (std::optional<util::Error> library = TakeLibraryError(vm)) return *library;
  DropIfExhausted(vm);
  if (!result.ok()) return ScriptError(kCallErrorCode, result.error());
  return result;
}

util::Result<json::Value> Evaluator::RunByIdAndScript(std::string_view id, std::string_view script,
                                                      const std::vector<json::Value>& args) {
  return RunInInstance(id, script, args);
}

util::Result<json::Value> Evaluator::Run(std::string_view script, const std::vector<json::Value>& args) {
  return RunInInstance(ScriptId(script), script, args);
}

util::Result<json::Value> Evaluator::RunInProject(std::string_view project, std::string_view script,
                                                  const std::vector<json::Value>& args) {
  return RunInInstance(InstanceKey(project, script), script, args);
}

Evaluator& DefaultEvaluator() {
  static Evaluator evaluator;
  return evaluator;
}

util::Result<json::Value> Run(std::string_view script, const std::vector<json::Value>& args) {
  return DefaultEvaluator().Run(script, args);
}

util::Result<json::Value> RunInProject(std::string_view project, std::string_view script,
                                       const std::vector<json::Value>& args) {
  return DefaultEvaluator().RunInProject(project, script, args);
}

util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                           const std::vector<json::Value>& args) {
  return DefaultEvaluator().RunByIdAndScript(id, script, args);
}

void SetTimeLimit(std::chrono::milliseconds limit) { DefaultEvaluator().SetTimeLimit(limit); }

void SetMaxCallsPerScript(int64_t calls) { DefaultEvaluator().SetMaxCallsPerScript(calls); }

void SetConsoleBytesPerCall(size_t bytes) { DefaultEvaluator().SetConsoleBytesPerCall(bytes); }

void SetLibrariesFirst(bool first) { DefaultEvaluator().SetLibrariesFirst(first); }

void StopScripts() { DefaultEvaluator().Stop(); }

void SweepInstances() { DefaultEvaluator().Sweep(); }

}  // namespace computed::expr::script
