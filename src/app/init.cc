#include "app/init.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "app/app_frame.h"
#include "app/bounded_stop.h"
#include "app/health.h"
#include "app/metrics_server.h"
#include "app/service_heartbeat.h"
#include "app/systemd_notifier.h"
#include "config/config.h"
#include "config/unknown_keys.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "store/etcd/config_source.h"
#include "util/format.h"

namespace computed::app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

util::Result<Cleanup> Init(const util::Context& ctx, const std::vector<Option>& options) {
  Options o;
  for (const auto& apply : options) apply(o);

  // The service manager's status line follows start-up step by step.
  SystemdNotifier& notifier = ProcessNotifier();
  auto status = [&notifier](const std::string& step) { WarnIfFailed(notifier.Status("start-up: " + step)); };
  status("configuration");
  // Configuration documents may also come from etcd.
  store::etcd::InstallConfigSource();
  config::MustLoad(o.ConfigFile);
  const config::Config& c = config::C();
  config::PrintWithJSON();

  // Written before logging is configured, so it always shows.
  log::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", c.App.RunMode, o.Version,
                              static_cast<int64_t>(getpid()));

  auto logging = log::NewLogger(c.App.Log);
  if (!logging.ok()) return logging.error();
  // Loading ignores keys it does not know; a misspelt one deserves a word.
  for (const auto& key : config::UnknownKeys(config::Settings(), c)) {
    log::WithContext(ctx).Warnf("unknown configuration key %s ignored", key);
  }

  // Up before the object graph, so that /healthz says why the service is
  // not ready while it starts.
  struct Readiness {
    std::atomic<bool> started = false;
    // Set before `started`, read only once it is.
    std::shared_ptr<const cluster::Ownership> ownership;
  };
  auto readiness = std::make_shared<Readiness>();
  auto member = [readiness] { return !readiness->ownership || readiness->ownership->Member(); };
  Cleanup metrics_cleanup =
      StartMetricsServer(c.App.Metrics, [readiness] { return readiness->started.load(); }, member);

  auto injector = BuildInjector(ctx, status);
  if (!injector.ok()) {
    metrics_cleanup();
    return injector.error();
  }
  status("application frame");
  auto app_frame = InitApp(injector->first->Client, nullptr, nullptr, c.App);
  if (!app_frame.ok()) {
    injector->second();
    metrics_cleanup();
    return app_frame.error();
  }
  // The schedule is a constant the scheduler accepts: the result is not
  // looked at.
  (void)injector->first->TaskBll->UpdateOnlineStatus(*injector->first->Cron, kOnlineSweepSpec);
  // Whatever start-up adds joins above this line: from here on /healthz
  // answers 200 while the broker is connected.
  readiness->ownership = injector->first->Ownership;
  readiness->started.store(true);
  ServiceHeartbeat::Start({.notifier = notifier,
                           .timers = injector->first->TaskBll->timers(),
                           .health = [readiness, member] { return HealthProblem(readiness->started.load(), member); },
                           .intake = [computed = std::weak_ptr(injector->first->ComputedBll)] {
                             auto service = computed.lock();
                             return service ? service->Progress() : pipeline::IntakeProgress{};
                           }});

  // The injector's clean-up holds the object graph until it has run.
  Cleanup cleanup([readiness, injector_cleanup = std::move(injector->second), logging_cleanup = std::move(*logging),
                   app_cleanup = std::move(*app_frame), metrics_cleanup = std::move(metrics_cleanup)] {
    readiness->started.store(false);
    injector_cleanup();
    logging_cleanup();
    app_cleanup();
    metrics_cleanup();
  });
  auto unfinished = [task = injector->first->TaskBll] {
    return util::Format("%d handler calls and %d supervision tasks still running",
                        static_cast<int64_t>(metrics::Service().handlers_in_flight.Value()),
                        static_cast<int64_t>(task->Unfinished()));
  };
  return BoundedCleanup(std::move(cleanup), config::SecondsOr(c.App.StopTimeout, 10), std::move(unfinished));
}

}  // namespace computed::app
