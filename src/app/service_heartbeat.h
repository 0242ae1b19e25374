#pragma once

// The service's word to the service manager once it runs: READY=1 the first
// time it is healthy (as /healthz sees it), a STATUS= line whenever its
// health changes and, when the manager keeps a watchdog, WATCHDOG=1 every
// half of its time-out while the service is proven alive.
//
// Alive means two things. The heartbeat is a timer of the supervisions'
// timer service, so a ping proves that the timer thread and its pool run.
// And it reads the intake's progress each time: a delivery held inside the
// delivery path since the previous ping, with none handed on meanwhile (the
// handlers never give a slot back), withholds the ping, so that the manager
// restarts a service whose intake is wedged. An idle intake is alive.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/systemd_notifier.h"
#include "pipeline/intake_progress.h"
#include "supervise/timer_service.h"

namespace computed::app {

class ServiceHeartbeat final : public supervise::Timed, public std::enable_shared_from_this<ServiceHeartbeat> {
 public:
  // How often health is looked at when no watchdog sets the pace: until the
  // service is ready, and after.
  static constexpr std::chrono::milliseconds kReadyPoll{100};
  static constexpr std::chrono::milliseconds kStatusPoll{1000};
  // The shortest period, whatever the watchdog's time-out.
  static constexpr std::chrono::milliseconds kMinPeriod{10};

  struct Deps {
    SystemdNotifier& notifier;
    // The heartbeat lives on it: it is armed there and armed again from
    // each run, until the timer service stops or the stop is announced.
    supervise::TimerService& timers;
    // HealthProblem of the running service: empty when healthy.
    std::function<std::string()> health;
    std::function<pipeline::IntakeProgress()> intake;
  };

  // Arms the first run at once. Nothing when the notifier is disabled.
  static void Start(Deps deps);

  void OnDue(supervise::TimePoint due) override;
  std::string_view Lane() const override { return "service heartbeat"; }

  explicit ServiceHeartbeat(Deps deps) : deps_(std::move(deps)) {}

 private:
  bool Watching() const { return deps_.notifier.Watchdog().count() > 0; }
  std::chrono::nanoseconds Period() const;
  void ReportHealth(const std::string& problem);
  // Pings unless the intake is stuck, and logs when that changes.
  void PingIfAlive();

  Deps deps_;
  // Of the runs, which follow one another.
  bool ready_ = false;
  bool reported_ = false;
  std::string problem_;
  pipeline::IntakeProgress last_;
  bool withheld_ = false;
};

}  // namespace computed::app
