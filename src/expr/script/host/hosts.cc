/*
 * Chooses where a script call runs: while `g_pool` is null the evaluator in this process takes it,
 * afterwards the host pool does. UseHosts makes that switch, and the pool is never deleted here,
 * so a call can use the pointer it loaded without holding a lock or a reference. StopScripts stops
 * the pool, if there is one, and then the evaluator in this process.
 */
#include "expr/script/host/hosts.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "expr/script/script.h"
#include "log/logger.h"

namespace computed::expr::script::host {
namespace {

// Set once at start-up, before the first call, and kept to the end of the
// process: calls read it without a lock.
std::atomic<HostPool*> g_pool{nullptr};

}  // namespace

std::string HostProgramBesideThisOne() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "computed-script-host").string();
}

util::Status UseHosts(HostPool::Options options) {
  const int hosts = options.hosts;
  const size_t memory_mib = options.memory_bytes >> 20;
  auto pool = std::make_unique<HostPool>(std::move(options));
  // The pool is published only after Start succeeds; on an error the unique_ptr destroys it and
  // `g_pool` is left as it was.
  if (auto started = pool->Start(); !started.ok()) return started;
  g_pool = pool.release();
  log::Infof("scripts run in %d script hosts of at most %d MiB each", hosts, memory_mib);
  return util::Ok();
}

util::Result<json::Value> RunInProject(std::string_view project, std::string_view script,
                                       const std::vector<json::Value>& args) {
  if (HostPool* pool = g_pool.load(std::memory_order_acquire)) return pool->RunInProject(project, script, args);
  return script::RunInProject(project, script, args);
}

void StopScripts() {
  if (HostPool* pool = g_pool.load()) pool->Stop();
  script::StopScripts();
}

}  // namespace computed::expr::script::host
