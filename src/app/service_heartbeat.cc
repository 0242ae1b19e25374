/*
 * Runs as a chain of timer callbacks: each run asks for the current health, sends a status line if
 * it differs from the last one, announces readiness the first time no problem is reported, and
 * then pings if a watchdog is set. The next run is armed only at the end of the current one. An
 * announced stop breaks the chain, because the run returns before it arms another.
 */
#include "app/service_heartbeat.h"

#include <algorithm>

#include "log/logger.h"

namespace computed::app {

void ServiceHeartbeat::Start(Deps deps) {
  if (!deps.notifier.Enabled()) return;
  auto heartbeat = std::make_shared<ServiceHeartbeat>(std::move(deps));
  heartbeat->deps_.timers.Arm(heartbeat->deps_.timers.clock().Now(), heartbeat);
}

std::chrono::nanoseconds ServiceHeartbeat::Period() const {
  if (!Watching()) return ready_ ? kStatusPoll : kReadyPoll;
  // A time-out of 2 s gives 1 s; one of 16 ms would give 8 ms and is raised to 10 ms.
  return std::max<std::chrono::nanoseconds>(deps_.notifier.Watchdog() / 2, kMinPeriod);
}

void ServiceHeartbeat::OnDue(supervise::TimePoint) {
  // The stop has the last word, and its status line stays.
  if (deps_.notifier.Stopped()) return;
  const std::string problem = deps_.health();
  ReportHealth(problem);
  if (!ready_ && problem.empty()) {
    ready_ = true;
    WarnIfFailed(deps_.notifier.Ready());
  }
  if (ready_ && Watching()) PingIfAlive();
  deps_.timers.Arm(deps_.timers.clock().Now() + Period(), shared_from_this());
}

void ServiceHeartbeat::ReportHealth(const std::string& problem) {
  if (reported_ && problem == problem_) return;
  reported_ = true;
  problem_ = problem;
  WarnIfFailed(deps_.notifier.Status(problem.empty() ? "running" : "unavailable: " + problem));
}

void ServiceHeartbeat::PingIfAlive() {
  const pipeline::IntakeProgress now = deps_.intake();
  const bool stuck = pipeline::Stuck(last_, now);
  last_ = now;
  if (stuck) {
    if (!withheld_) {
      log::Warnf("the intake has handed no data message on for %d ms: watchdog pings withheld",
                 static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Period()).count()));
    }
    withheld_ = true;
    return;
  }
  if (withheld_) log::Infof("the intake hands data messages on again: watchdog pings resumed");
  withheld_ = false;
  WarnIfFailed(deps_.notifier.Ping());
}

}  // namespace computed::app
