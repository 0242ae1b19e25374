#include "app/injector.h"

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

std::vector<BuildStep> ServiceBuildSteps() {
  // The stores, the message queue, the platform client and the services join
  // this list, in this order, as they are built: etcd, Redis, SQL, store
  // bundle, scheduler, message queue, platform API client, data-acquisition
  // client, computation service, supervision service.
  return {};
}

util::Result<std::pair<Injector, Cleanup>> BuildInjector() {
  Injector injector;
  auto cleanup = RunBuildSteps(injector, ServiceBuildSteps());
  if (!cleanup.ok()) return cleanup.error();
  return std::pair<Injector, Cleanup>(std::move(injector), std::move(*cleanup));
}

}  // namespace computed::app
