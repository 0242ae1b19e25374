#pragma once

#include <functional>
#include <string>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "api/client.h"
#include "cache/caches.h"
#include "cluster/membership.h"
#include "cluster/ownership.h"
#include "config/config.h"
#include "expr/formula/options.h"
#include "mq/mq.h"
#include "pipeline/computed.h"
#include "pipeline/warning_hooks.h"
#include "store/bundle/task.h"
#include "store/cron/cron.h"
#include "store/etcd/client.h"
#include "supervise/task.h"
#include "util/result.h"

namespace computed::app {

// Releases one long-lived object.
using Cleanup = std::function<void()>;

// The object graph of the running service. Each construction step adds its
// object here.
struct Injector {
  std::shared_ptr<store::etcd::Client> Client;    // registry and configuration store
  std::shared_ptr<store::redis::Client> RedisDB;  // Redis handle
  std::shared_ptr<store::sql::DB> DB;             // SQL handle
  store::Task TaskModel;                          // store bundle shared by the services
  std::shared_ptr<store::cron::Cron> Cron;        // scheduler, started
  std::shared_ptr<mq::MQ> MQ;                     // message queue
  std::shared_ptr<api::Client> APIClient;         // platform API client
  std::shared_ptr<acquire::DataAquisitionClient> DataLocalAcquire;  // the platform's records, through APIClient
  std::shared_ptr<cache::Caches> Caches;                             // record caches shared by both services
  std::shared_ptr<supervise::Task> TaskBll;                          // supervision service
  std::shared_ptr<pipeline::WarningHooks> WarningHooks;              // the handler's door to TaskBll
  std::shared_ptr<pipeline::Computed> ComputedBll;                   // computation service, subscribed
  // With App.Cluster.Enable: the partitions this instance owns, and its
  // membership of the cluster on etcd; null otherwise.
  std::shared_ptr<cluster::Ownership> Ownership;
  std::shared_ptr<cluster::Membership> Membership;
};

// One construction step: builds its object into the injector and returns the
// function that releases it. `ctx` ends when start-up is to stop.
struct BuildStep {
  std::string name;
  std::function<util::Result<Cleanup>(const util::Context& ctx, Injector&)> build;
};

// Told the name of each step before it runs.
using StepObserver = std::function<void(const std::string& step)>;

// Runs the steps in order. When a step fails, or `ctx` has ended before a
// step, the clean-ups of the steps already built run in reverse order and the
// step's (or ctx's) error is returned unchanged. On success the returned
// clean-up releases everything in reverse order of construction.
util::Result<Cleanup> RunBuildSteps(const util::Context& ctx, Injector& injector, const std::vector<BuildStep>& steps,
                                    const StepObserver& on_step = nullptr);

// Opens the Redis handle from the Redis section.
util::Result<std::pair<std::shared_ptr<store::redis::Client>, Cleanup>> InitRedisDB(const config::RedisConfig& redis);
// Opens the SQL handle from the whole Gorm section.
util::Result<std::pair<std::shared_ptr<store::sql::DB>, Cleanup>> InitGormDB(
    const config::GormConfig& gorm, const util::Context& ctx = util::Context::Background());

// Puts the sweep of the script interpreters that have not been used for
// their lifetime on `cron`, every expr::script::Evaluator::kSweepEvery.
util::Result<store::cron::EntryID> AddScriptSweep(store::cron::Cron& cron);

// The schedule of the online sweep: second 0 of every even minute.
inline constexpr const char* kOnlineSweepSpec = "0 0/2 * * * ?";

// Builds the supervision service `Task` over the record caches of an earlier
// step, and the handler's warning hooks over it. Its clean-up ends every
// supervision; it comes after the broker's step, so the supervisions stop
// before the broker connection closes. Rule lookups wait and remember
// failures as `warning` says.
// With several instances (`cluster` enabled), the supervisions act only on
// the partitions of `Injector::Ownership`, under the keys of `server_name`.
BuildStep SupervisionStep(const config::WarningConfig& warning = {}, const config::AppConfig* app = nullptr);

// The cluster's settings with their defaults applied: partitions, lease
// seconds and the instance id (the host name when empty).
cluster::Membership::Options ClusterOptions(const config::AppConfig& app);

// The formula limits of the App settings FormulaMaxWork and FormulaMaxLength;
// zero or less takes the default.
expr::formula::Options FormulaOptions(const config::AppConfig& app);

// Sets the time limit, the share of handler slots per script, the console
// bound and when the libraries run, of the process's script evaluator, from
// App.Script.
void ApplyScriptLimits(const config::ScriptConfig& script, int64_t goroutine_count);

// The construction steps for `config`, in their fixed order. Each backend
// reached is logged at info level with its address, never a secret.
std::vector<BuildStep> ServiceBuildSteps(const config::Config& config);

// Builds the object graph with `steps`. The returned clean-up holds the
// graph: it lives until its clean-up has run, and as long as the clean-up
// function exists, whatever becomes of the returned pointer.
util::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(const util::Context& ctx,
                                                                          const std::vector<BuildStep>& steps,
                                                                          const StepObserver& on_step = nullptr);
// Builds the object graph from the loaded configuration.
util::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(const util::Context& ctx,
                                                                          const StepObserver& on_step = nullptr);

}  // namespace computed::app
