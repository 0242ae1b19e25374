#include "expr/script/script.h"

#include <openssl/evp.h>

#include "expr/script/errors.h"

namespace computed::expr::script {
namespace {

// Runs `script` in `instance`'s interpreter and takes its handler. The caller
// holds the instance's lock.
util::Status Load(JsVm& instance, std::string_view script, std::chrono::milliseconds limit) {
  if (auto ran = instance.VM->Evaluate(script, limit); !ran.ok()) return ScriptError(kScriptErrorCode, ran.error());
  JSObjectRef handler = instance.VM->GlobalFunction("handler");
  if (handler == nullptr) return HandlerError();
  instance.Handler = handler;
  instance.Script = std::string(script);
  return util::Ok();
}

}  // namespace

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

Evaluator::Evaluator(Clock clock) : cache_(kLifetime, std::move(clock)) {}

size_t Evaluator::Sweep() { return cache_.Sweep().size(); }

util::Result<std::shared_ptr<JsVm>> Evaluator::GetJsVm(std::string_view id, std::string_view script) {
  std::optional<std::shared_ptr<JsVm>> found = cache_.Get(id);
  if (found) {
    std::shared_ptr<JsVm> instance = *found;
    {
      std::lock_guard lock(instance->lock);
      // Equal texts have equal digests: comparing the texts decides the same.
      if (instance->Script != script) {
        if (auto loaded = Load(*instance, script, TimeLimit()); !loaded.ok()) return loaded.error();
      }
    }
    cache_.Put(id, instance);
    return instance;
  }
  auto vm = GetVm();
  if (!vm.ok()) return vm.error();
  auto instance = std::make_shared<JsVm>();
  instance->VM = std::move(*vm);
  if (auto loaded = Load(*instance, script, TimeLimit()); !loaded.ok()) return loaded.error();
  // An instance that another task stored meanwhile is freed here, outside
  // the cache's lock.
  cache_.Put(id, instance);
  return instance;
}

util::Result<json::Value> Evaluator::RunByIdAndScript(std::string_view id, std::string_view script,
                                                      const std::vector<json::Value>& args) {
  auto instance = GetJsVm(id, script);
  if (!instance.ok()) return instance.error();
  JsVm& vm = **instance;
  std::lock_guard lock(vm.lock);
  auto result = vm.VM->Call(vm.Handler, args, TimeLimit());
  if (!result.ok()) return ScriptError(kCallErrorCode, result.error());
  return result;
}

util::Result<json::Value> Evaluator::Run(std::string_view script, const std::vector<json::Value>& args) {
  return RunByIdAndScript(ScriptId(script), script, args);
}

Evaluator& DefaultEvaluator() {
  static Evaluator evaluator;
  return evaluator;
}

util::Result<json::Value> Run(std::string_view script, const std::vector<json::Value>& args) {
  return DefaultEvaluator().Run(script, args);
}

util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                           const std::vector<json::Value>& args) {
  return DefaultEvaluator().RunByIdAndScript(id, script, args);
}

void SetTimeLimit(std::chrono::milliseconds limit) { DefaultEvaluator().SetTimeLimit(limit); }

void SweepInstances() { DefaultEvaluator().Sweep(); }

}  // namespace computed::expr::script
