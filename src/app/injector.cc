/*
 * Builds the service's object graph as an ordered list of steps, each of which fills fields of one
 * Injector and returns a clean-up. ServiceBuildSteps fixes the order, RunBuildSteps carries it
 * out, and BuildInjector joins the finished graph with a single clean-up that undoes the steps in
 * reverse. Later steps read fields that earlier ones have set, so the order is also the dependency
 * order, for building as for stopping. A failing step or an ended context undoes what was built
 * and returns the error. The remaining functions translate settings into the options of the
 * cluster, the supervision, the formulas and the scripts.
 */
#include "app/injector.h"

#include <unistd.h>

#include <cctype>
#include <limits>

#include "app/backend_address.h"
#include "config/config.h"
#include "expr/script/host/hosts.h"
#include "expr/script/script.h"
#include "expr/script/script_threads.h"
#include "log/log_throttle.h"
#include "log/logger.h"
#include "mq/new_mq.h"
#include "pipeline/handler.h"
#include "store/redis/new_redis_db.h"
#include "store/sql/soci.h"  // the SQL handle's sessions, complete
#include "store/sql/db.h"
#include "supervise/warning_hooks.h"
#include "util/format.h"

namespace computed::app {
namespace {

// Combines clean-ups into one that runs them last to first, so that an object is released before
// the things it was built on. With steps A, B and C it runs C, B, A. The vector stays inside the
// closure, so calling the result twice would run each of them twice.
Cleanup ReleaseInReverse(std::vector<Cleanup> cleanups) {
  return [cleanups = std::move(cleanups)] {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
      // Steps with nothing to undo return an empty Cleanup, and calling an empty function would
      // throw.
      if (*it) (*it)();
    }
  };
}

// Used to compare broker types regardless of case, so that "mqtt" and "Mqtt" both match "MQTT".
std::string Upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold for
  // bytes above 127; hence the detour through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A step that stores the object of a constructor returning {object, clean-up}
// into `slot` of the injector and, with an address, logs the backend reached.
template <class Object, class Construct>
BuildStep Step(std::string name, std::shared_ptr<Object> Injector::*slot, Construct construct,
               std::string address = "") {
  // Everything is captured by value because the step runs after Step has returned. The slot is a
  // pointer to a member, so one template can fill differently typed fields of whichever injector
  // it is given.
  return {name, [name, slot, construct, address](const util::Context& ctx, Injector& injector) -> util::Result<Cleanup> {
            auto built = construct(ctx);
            // A failure returns before the slot is touched, so the field stays null.
            if (!built.ok()) return built.error();
            injector.*slot = std::move(built->first);
            if (!address.empty()) log::WithContext(ctx).Infof("%s reached: %s", name, address);
            return std::move(built->second);
          }};
}

}  // namespace

// Runs the steps in order and collects their clean-ups. On success the caller gets one clean-up
// for all of them; on failure everything already built has been undone by the time the error is
// returned, so the caller has nothing to release. With no steps it succeeds with a clean-up that
// does nothing.
util::Result<Cleanup> RunBuildSteps(const util::Context& ctx, Injector& injector, const std::vector<BuildStep>& steps,
                                    const StepObserver& on_step) {
  std::vector<Cleanup> built;
  built.reserve(steps.size());
  for (const auto& step : steps) {
    // A step that will not run because the context has ended is not announced either.
    if (on_step && !ctx.Done()) on_step(step.name);
    // An ended context is turned into a failed step, so that a stop signal during start-up takes
    // the same way out as an error. It is checked between steps; within one, only a step that uses
    // the context can react to it.
    auto cleanup = ctx.Done() ? util::Result<Cleanup>(*ctx.Err()) : step.build(ctx, injector);
    if (!cleanup.ok()) {
      // Covers the earlier steps only. The failing step has handed over no clean-up, so it must
      // release its own partial work before returning the error, as InitScheduler does.
      ReleaseInReverse(std::move(built))();
      return cleanup.error();
    }
    built.push_back(std::move(*cleanup));
  }
  return ReleaseInReverse(std::move(built));
}

util::Result<std::pair<std::shared_ptr<store::redis::Client>, Cleanup>> InitRedisDB(const config::RedisConfig& redis) {
  return store::redis::NewRedisDB(redis.Type, redis.Addrs, redis.Password, redis.PoolSize);
}

util::Result<std::pair<std::shared_ptr<store::sql::DB>, Cleanup>> InitGormDB(const config::GormConfig& gorm,
                                                                             const util::Context& ctx) {
  return store::sql::NewGormDB(gorm, ctx);
}

// Registers the periodic sweep of script instances with the scheduler and passes on its error when
// the entry is refused.
util::Result<store::cron::EntryID> AddScriptSweep(store::cron::Cron& cron) {
  using expr::script::Evaluator;
  // The schedule text takes whole seconds, so the evaluator's period is converted first; a period
  // of 90 s would become "@every 90s". A fraction of a second is cut off.
  auto every = std::chrono::duration_cast<std::chrono::seconds>(Evaluator::kSweepEvery);
  return cron.AddFunc(util::Format("@every %ds", every.count()), [] { expr::script::SweepInstances(); });
}

namespace {

// The scheduler, already carrying the service's own periodic work.
util::Result<std::pair<std::shared_ptr<store::cron::Cron>, Cleanup>> InitScheduler() {
  auto built = store::cron::InitCron();
  if (!built.ok()) return built.error();
  if (auto added = AddScriptSweep(*built->first); !added.ok()) {
    // The scheduler already exists here, but an error carries no clean-up to RunBuildSteps, so it
    // is released on the spot.
    built->second();
    return added.error();
  }
  return built;
}

}  // namespace

// Derives the membership settings from the configuration. It is called separately by the
// ownership, membership and supervision steps, which have to agree on the instance and the
// partition count, so the result should depend on nothing that changes during start-up.
cluster::Membership::Options ClusterOptions(const config::AppConfig& app) {
  cluster::Membership::Options options;
  options.server_name = app.ServerName;
  options.instance_id = app.Cluster.InstanceID;
  if (options.instance_id.empty()) {
    // Zero-filled and passed one byte short, so that the name is terminated even when the system
    // truncates it.
    char host[256] = {};
    // When the host name cannot be read the id stays empty, which OwnershipStep reports as an
    // error if clustering is on.
    if (::gethostname(host, sizeof host - 1) == 0) options.instance_id = host;
  }
  // Zero and negative counts take the default, which also keeps a negative value out of the
  // unsigned cast.
  options.partitions = app.Cluster.Partitions > 0 ? static_cast<uint32_t>(app.Cluster.Partitions)
                                                  : cluster::kDefaultPartitions;
  options.lease_ttl = app.Cluster.LeaseTTL > 0 ? app.Cluster.LeaseTTL : 10;
  return options;
}

namespace {

// The ownership the intake and the supervision ask, before either is built.
BuildStep OwnershipStep(const config::AppConfig& app) {
  // The settings are captured by reference, so they must outlive the running of the step; the same
  // holds for MembershipStep.
  return {"cluster ownership", [&app](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
            // Without clustering Ownership stays null, and that null is the sign later steps go
            // by: MembershipStep does nothing and the intake uses no partition queues.
            if (!app.Cluster.Enable) return Cleanup();
            const auto options = ClusterOptions(app);
            // Checked here, well before the join, so that a missing id fails the start before the
            // supervision and the intake are built.
            if (options.instance_id.empty()) return util::Error("cluster: no InstanceID and no host name");
            injector.Ownership = std::make_shared<cluster::Ownership>(options.partitions);
            return Cleanup();
          }};
}

// Joins the cluster once the intake and the supervision can take partitions;
// its clean-up, the first to run, hands them over.
BuildStep MembershipStep(const config::AppConfig& app) {
  return {"cluster membership", [&app](const util::Context& ctx, Injector& injector) -> util::Result<Cleanup> {
            // Tests the ownership instead of the setting, so the step follows whatever
            // OwnershipStep decided.
            if (!injector.Ownership) return Cleanup();
            // Released intake first (its handlers finish), then the
            // supervision writes its state; adopted in the reverse order.
            std::vector<std::shared_ptr<cluster::PartitionListener>> listeners{injector.ComputedBll,
                                                                               injector.TaskBll};
            // The listeners are copied out of the injector, so ComputedBll and TaskBll must have
            // been set by their steps before this one runs.
            auto joined = cluster::Membership::Join(ctx, injector.Client, ClusterOptions(app), injector.Ownership,
                                                    std::move(listeners));
            if (!joined.ok()) return joined.error();
            injector.Membership = std::move(*joined);
            // The clean-up holds a pointer of its own, so the membership is still there when Leave
            // is called.
            return Cleanup([membership = injector.Membership] { membership->Leave(); });
          }};
}

}  // namespace

// Builds the rule cache, the supervision task and the hooks through which the message handler
// reaches it. The step reads the scheduler, broker, API client, redis, record caches and ownership
// from the injector, so it must come after all of them. `app` may be null; then the server name,
// the instance id and the sharing of receipts keep the defaults of TaskDeps.
BuildStep SupervisionStep(const config::WarningConfig& warning, const config::AppConfig* app) {
  return {"supervision service", [warning, app](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
            // One retry period serves both the rule cache and the warning hooks.
            const auto rule_retry = config::SecondsOr(warning.RuleRetry, 5);
            auto rules = std::make_shared<supervise::RuleCache>(
                injector.DataLocalAcquire, std::make_shared<store::cron::SteadyClock>(),
                supervise::RuleCacheOptions{.wait = config::SecondsOr(warning.RuleWait, 3), .retry = rule_retry});
            auto every = std::chrono::duration_cast<std::chrono::seconds>(cache::kPurgeInterval);
            // The scheduled job shares ownership of the cache, so a purge cannot run on a
            // destroyed one.
            auto purge =
                injector.Cron->AddFunc(util::Format("@every %ds", every.count()), [rules] { rules->Purge(); });
            if (!purge.ok()) return purge.error();
            supervise::TaskDeps deps;
            deps.caches = *injector.Caches;
            deps.rules = rules;
            deps.mq = injector.MQ;
            deps.api = injector.APIClient;
            deps.redis = injector.RedisDB;
            // Zero and negative worker counts become 16; a negative one cast directly would turn
            // into a huge unsigned number.
            deps.workers = static_cast<size_t>(warning.Workers > 0 ? warning.Workers : 16);
            deps.call_timeout = config::SecondsOr(warning.CallTimeout, 10);
            deps.recovery = warning.Recovery;
            deps.ownership = injector.Ownership;
            if (app) {
              deps.server_name = app->ServerName;
              // Receipts are shared with every broker type except MQTT, however the setting is
              // capitalised.
              deps.share_receipts = Upper(app->MQ.MQType) != "MQTT";
              deps.instance_id = ClusterOptions(*app).instance_id;
            }
            injector.TaskBll = std::make_shared<supervise::Task>(std::move(deps));
            injector.WarningHooks = std::make_shared<supervise::TaskWarningHooks>(injector.TaskBll, rule_retry);
            return Cleanup([task = injector.TaskBll, rules] {
              // The task goes first because it was built with the rule cache as one of its
              // dependencies.
              task->Stop();
              rules->Stop();
            });
          }};
}

// Copies only the limits that are above zero; for the others the defaults of the formula options
// stand, so a missing or negative setting does not turn into a limit of its own.
expr::formula::Options FormulaOptions(const config::AppConfig& app) {
  expr::formula::Options options;
  if (app.FormulaMaxWork > 0) options.max_work = static_cast<uint64_t>(app.FormulaMaxWork);
  if (app.FormulaMaxLength > 0) options.max_length = static_cast<uint64_t>(app.FormulaMaxLength);
  return options;
}

// Sets the bounds of the process's script evaluator from the settings.
void ApplyScriptLimits(const config::ScriptConfig& script, int64_t goroutine_count) {
  // The setters take no evaluator object: the limits hold for the whole process, and a second call
  // replaces those of the first.
  expr::script::SetTimeLimit(config::SecondsOr(script.TimeLimit, 10));
  expr::script::SetMaxCallsPerScript(config::MaxCallsPerScript(script, goroutine_count));
  expr::script::SetConsoleBytesPerCall(script.ConsoleBytes > 0 ? static_cast<size_t>(script.ConsoleBytes)
                                                               : expr::script::kDefaultConsoleBytesPerCall);
  expr::script::SetLibrariesFirst(script.LibrariesFirst);
  // Read when the first interpreter is made, which comes after this.
  expr::script::SetScriptThreads(static_cast<size_t>(config::ScriptThreads(
      script, goroutine_count, static_cast<int64_t>(expr::script::DefaultScriptThreads()))));
  expr::script::SetHeapBytes(script.HeapBytes > 0 ? static_cast<size_t>(script.HeapBytes)
                                                  : expr::script::kDefaultHeapBytes);
}

// The script hosts of the settings, beside this program.
expr::script::host::HostPool::Options ScriptHostOptions(const config::ScriptConfig& script,
                                                        int64_t goroutine_count) {
  // Starts from the defaults of the pool's options; memory, console and heap sizes are overwritten
  // only when their settings are above zero.
  expr::script::host::HostPool::Options options;
  options.program = expr::script::host::HostProgramBesideThisOne();
  options.hosts = static_cast<int>(script.Hosts);
  // MiB past what a size counts in bytes mean no bound.
  constexpr int64_t kMostMiB = static_cast<int64_t>(std::numeric_limits<size_t>::max() >> 21);
  // Shifting by 20 turns MiB into bytes: 512 becomes 536870912. The cap is the largest size_t
  // shifted right by 21, one bit more than the shift back, so the result cannot overflow.
  if (script.HostMemory > 0) options.memory_bytes = static_cast<size_t>(std::min(script.HostMemory, kMostMiB)) << 20;
  // A pool needs at least one thread, also when the configured count is zero or negative.
  options.threads = static_cast<int>(std::max<int64_t>(goroutine_count, 1));
  options.time_limit = config::SecondsOr(script.TimeLimit, 10);
  options.max_calls_per_script = config::MaxCallsPerScript(script, goroutine_count);
  if (script.ConsoleBytes > 0) options.console_bytes = static_cast<size_t>(script.ConsoleBytes);
  options.libraries_first = script.LibrariesFirst;
  // The script threads of the settings, shared out among the hosts: each
  // thread's context costs memory whether used or not. At least two a host,
  // so that one sleeping script holds only half of one.
  const int64_t threads =
      config::ScriptThreads(script, goroutine_count, static_cast<int64_t>(expr::script::DefaultScriptThreads()));
  // Keeps the divisor below at 1 or more, also when no hosts are configured.
  const int64_t hosts = std::max<int64_t>(script.Hosts, 1);
  // Divides rounding up, then applies the minimum of two. With 10 threads, 4 hosts get (10 + 3) /
  // 4 = 3 each; with 4 threads the share would be 1 and is raised to 2. The hosts together may
  // thus have more threads than configured.
  options.script_threads = static_cast<size_t>(std::max<int64_t>((threads + hosts - 1) / hosts, 2));
  if (script.HeapBytes > 0) options.heap_bytes = static_cast<size_t>(script.HeapBytes);
  return options;
}

// Lists the steps in the order they are built; stopping runs the other way. Moving a step means
// checking which injector fields it reads, since a field is null until its own step has run.
// Several steps keep references into `whole`, so the configuration must stay alive and in place
// until they have run.
std::vector<BuildStep> ServiceBuildSteps(const config::Config& whole) {
  const config::AppConfig& config = whole.App;
  const int64_t goroutine_count = whole.GoroutineCount;
  // One period serves two ends: how long the caches remember a record as not found, and how often
  // the handler logs such a miss.
  const std::chrono::nanoseconds not_found = cache::NotFoundLifetime(config.NotFoundTTL);
  return {
      Step(
          "etcd", &Injector::Client, [&config](const util::Context& ctx) { return store::etcd::New(config.Etcd, ctx); },
          EtcdAddress(config.Etcd)),
      Step(
          "redis", &Injector::RedisDB, [&config](const util::Context&) { return InitRedisDB(config.Redis); },
          RedisAddress(config.Redis)),
      Step(
          "sql", &Injector::DB, [&config](const util::Context& ctx) { return InitGormDB(config.Gorm, ctx); },
          SqlAddress(config.Gorm)),
      {"store bundle",
       [](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
         // Needs both the SQL and the redis step before it.
         injector.TaskModel = store::NewTask(injector.DB, injector.RedisDB);
         return Cleanup();
       }},
      Step("scheduler", &Injector::Cron, [](const util::Context&) { return InitScheduler(); }),
      Step(
          "broker", &Injector::MQ, [&config](const util::Context&) { return mq::NewMQ(config.MQ); },
          BrokerAddress(config.MQ)),
      {"api client",
       [&config](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
         // Takes the etcd client built by the first step. The result is unpacked by hand because
         // the step, unlike those made by Step, needs the injector while building.
         auto built = api::NewClient(injector.Client, api::FromApiConfig(config.API));
         if (!built.ok()) return built.error();
         injector.APIClient = std::move(built->first);
         return std::move(built->second);
       }},
      {"data-acquisition client",
       [](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
         injector.DataLocalAcquire = acquire::NewDataAquisitionClient(injector.APIClient);
         return Cleanup();
       }},
      {"record caches",
       [not_found](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
         injector.Caches = std::make_shared<cache::Caches>(
             cache::NewCaches(injector.RedisDB, injector.DataLocalAcquire, nullptr, not_found));
         // The purge runs as a job of the scheduler, so the scheduler step has to come before the
         // caches. A refused entry fails the start.
         auto purge = cache::SchedulePurge(*injector.Cron, *injector.Caches);
         if (!purge.ok()) return purge.error();
         return Cleanup();
       }},
      OwnershipStep(config),
      // Built before the computation service, so that the handler feeds the
      // supervisions from the first message on and stops doing so before
      // they stop.
      SupervisionStep(config.Warning, &config),
      {"computation service",
       [goroutine_count, not_found, max_payload = config.MaxPayloadBytes, formula = FormulaOptions(config),
        &config](
           const util::Context&, Injector& injector) -> util::Result<Cleanup> {
         // One throttle for the intake's and the handler's repeated lines.
         auto repeats = std::make_shared<log::LogThrottle>(
             config::SecondsOr(config.Log.RepeatPeriod, log::kRepeatPeriod.count()));
         // Wires the handler to objects of earlier steps. The hooks come from SupervisionStep, so
         // building this service before the supervision would hand over a null pointer.
         auto handler = std::make_shared<pipeline::Handler>(pipeline::HandlerDeps{.mq = injector.MQ,
                                                                                  .redis = injector.RedisDB,
                                                                                  .caches = *injector.Caches,
                                                                                  .hooks = injector.WarningHooks,
                                                                                  .formula = formula,
                                                                                  .repeats = repeats,
                                                                                  .not_found_log_period = not_found});
         // Partition queues need both an ownership and a broker other than MQTT; under MQTT, or
         // without clustering, the flag is false.
         pipeline::IntakeCluster cluster{.ownership = injector.Ownership,
                                         .partition_queues = injector.Ownership && Upper(config.MQ.MQType) != "MQTT"};
         ApplyScriptLimits(config.Script, goroutine_count);
         // With zero hosts this is skipped and only the limits set above apply. Otherwise the
         // hosts must be in place before the intake is created, so that the first message's
         // scripts already find them.
         if (config.Script.Hosts > 0) {
           auto hosts = expr::script::host::UseHosts(ScriptHostOptions(config.Script, goroutine_count));
           if (!hosts.ok()) return hosts.error();
         }
         auto computed =
             pipeline::NewComputed(injector.MQ, std::move(handler), goroutine_count, max_payload, repeats, cluster);
         if (!computed.ok()) return computed.error();
         // MembershipStep, which comes next, passes this object on as a partition listener.
         injector.ComputedBll = std::move(*computed);
         // Deliveries stop and the handlers in flight finish before the
         // supervisions, the broker connection and the platform client go;
         // their scripts end first, running or waiting, so that none holds
         // the stop for its time limit.
         return Cleanup([computed = injector.ComputedBll] {
           expr::script::host::StopScripts();
           // Runs before the clean-up of the supervision step, which was built earlier, so no
           // handler is left feeding the supervision when it stops.
           computed->Stop();
         });
       }},
      MembershipStep(config),
  };
}

// Runs the given steps on a new injector and returns it with the clean-up for all of them. Taking
// the steps as a parameter allows a graph to be built from a different list than the service's
// own.
util::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(const util::Context& ctx,
                                                                          const std::vector<BuildStep>& steps,
                                                                          const StepObserver& on_step) {
  auto injector = std::make_shared<Injector>();
  auto cleanup = RunBuildSteps(ctx, *injector, steps, on_step);
  // RunBuildSteps has already undone the finished steps, so the partly filled injector can simply
  // be dropped.
  if (!cleanup.ok()) return cleanup.error();
  // The graph goes with the clean-up, so that no object of it dies before
  // the clean-up has stopped the threads that use it.
  Cleanup release = [injector, cleanup = std::move(*cleanup)] { cleanup(); };
  // The clean-up captured its own copy of the pointer above, so moving this one into the pair does
  // not take the graph away from it. The graph lives until the caller has let go of both the
  // injector and the clean-up.
  return std::make_pair(std::move(injector), std::move(release));
}

// Builds the service's own graph from the process-wide configuration, which must therefore be
// loaded first; Init does so before calling this.
util::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(const util::Context& ctx,
                                                                          const StepObserver& on_step) {
  return BuildInjector(ctx, ServiceBuildSteps(config::C()), on_step);
}

}  // namespace computed::app
