#include "app/injector.h"

#include "config/config.h"
#include "expr/script/script.h"
#include "mq/new_mq.h"
#include "store/redis/new_redis_db.h"
#include "store/sql/soci.h"  // the SQL handle's sessions, complete
#include "store/sql/db.h"
#include "util/format.h"

namespace computed::app {
namespace {

Cleanup ReleaseInReverse(std::vector<Cleanup> cleanups) {
  return [cleanups = std::move(cleanups)] {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
      if (*it) (*it)();
    }
  };
}

}  // namespace

util::Result<Cleanup> RunBuildSteps(Injector& injector, const std::vector<BuildStep>& steps) {
  std::vector<Cleanup> built;
  built.reserve(steps.size());
  for (const auto& step : steps) {
    auto cleanup = step.build(injector);
    if (!cleanup.ok()) {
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

util::Result<std::pair<std::shared_ptr<store::sql::DB>, Cleanup>> InitGormDB(const config::GormConfig& gorm) {
  return store::sql::NewGormDB(gorm);
}

util::Result<store::cron::EntryID> AddScriptSweep(store::cron::Cron& cron) {
  using expr::script::Evaluator;
  auto every = std::chrono::duration_cast<std::chrono::seconds>(Evaluator::kSweepEvery);
  return cron.AddFunc(util::Format("@every %ds", every.count()), [] { expr::script::SweepInstances(); });
}

namespace {

// The scheduler, already carrying the service's own periodic work.
util::Result<std::pair<std::shared_ptr<store::cron::Cron>, Cleanup>> InitScheduler() {
  auto built = store::cron::InitCron();
  if (!built.ok()) return built.error();
  if (auto added = AddScriptSweep(*built->first); !added.ok()) {
    built->second();
    return added.error();
  }
  return built;
}

}  // namespace

namespace {

// A step that stores the object of a constructor returning {object, clean-up}
// into `slot` of the injector.
template <class Object, class Construct>
BuildStep Step(std::string name, std::shared_ptr<Object> Injector::*slot, Construct construct) {
  return {std::move(name), [slot, construct](Injector& injector) -> util::Result<Cleanup> {
            auto built = construct();
            if (!built.ok()) return built.error();
            injector.*slot = std::move(built->first);
            return std::move(built->second);
          }};
}

}  // namespace

std::vector<BuildStep> ServiceBuildSteps(const config::AppConfig& config) {
  // The computation and supervision services join this list, in this
  // order, after the data-acquisition client.
  return {
      Step("etcd", &Injector::Client, [&config] { return store::etcd::New(config.Etcd); }),
      Step("redis", &Injector::RedisDB, [&config] { return InitRedisDB(config.Redis); }),
      Step("sql", &Injector::DB, [&config] { return InitGormDB(config.Gorm); }),
      {"store bundle",
       [](Injector& injector) -> util::Result<Cleanup> {
         injector.TaskModel = store::NewTask(injector.DB, injector.RedisDB);
         return Cleanup();
       }},
      Step("scheduler", &Injector::Cron, [] { return InitScheduler(); }),
      Step("message queue", &Injector::MQ, [&config] { return mq::NewMQ(config.MQ); }),
      {"api client",
       [&config](Injector& injector) -> util::Result<Cleanup> {
         auto built = api::NewClient(injector.Client, api::FromApiConfig(config.API));
         if (!built.ok()) return built.error();
         injector.APIClient = std::move(built->first);
         return std::move(built->second);
       }},
      {"data-acquisition client",
       [](Injector& injector) -> util::Result<Cleanup> {
         injector.DataLocalAcquire = acquire::NewDataAquisitionClient(injector.APIClient);
         return Cleanup();
       }},
  };
}

util::Result<std::pair<Injector, Cleanup>> BuildInjector() {
  Injector injector;
  auto cleanup = RunBuildSteps(injector, ServiceBuildSteps(config::C().App));
  if (!cleanup.ok()) return cleanup.error();
  return std::pair<Injector, Cleanup>(std::move(injector), std::move(*cleanup));
}

}  // namespace computed::app
