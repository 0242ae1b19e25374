#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace computed::app {

// Releases one long-lived object.
using Cleanup = std::function<void()>;

// The object graph of the running service. Each construction step adds its
// object here.
struct Injector {};

// One construction step: builds its object into the injector and returns the
// function that releases it.
struct BuildStep {
  std::string name;
  std::function<util::Result<Cleanup>(Injector&)> build;
};

// Runs the steps in order. When a step fails, the clean-ups of the steps
// already built run in reverse order and the step's error is returned
// unchanged. On success the returned clean-up releases everything in reverse
// order of construction.
util::Result<Cleanup> RunBuildSteps(Injector& injector, const std::vector<BuildStep>& steps);

// The construction steps of the service, in their fixed order.
std::vector<BuildStep> ServiceBuildSteps();

// Builds the object graph from the loaded configuration.
util::Result<std::pair<Injector, Cleanup>> BuildInjector();

}  // namespace computed::app
