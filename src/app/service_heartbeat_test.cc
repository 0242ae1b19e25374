// The heartbeat on a timer service whose clock the test moves, talking to a
// socket the test binds: readiness once healthy, pings at half the
// watchdog's time-out, and none while the intake is stuck.
#include "app/service_heartbeat.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "store/cron/clock.h"
#include "support/notify_listener.h"

namespace computed::app {
namespace {

using namespace std::chrono_literals;
using pipeline::IntakeProgress;

class ServiceHeartbeatTest : public ::testing::Test {
 protected:
  // The timers stop before the pool that runs their work. Both must stop here and not in the
  // member destructors: `notifier_`, `mutex_` and `problem_` are declared after `timers_`, so they
  // are destroyed first, while a run could still be using them.
  ~ServiceHeartbeatTest() override {
    timers_.Stop();
    pool_->Stop();
  }

  void Start(std::chrono::microseconds watchdog) {
    notifier_ = std::make_unique<SystemdNotifier>(listener_.name(), watchdog);
    ServiceHeartbeat::Start({.notifier = *notifier_,
                             .timers = timers_,
                             .health =
                                 [this] {
                                   // A run calls this from a pool thread while the test thread may
                                   // be in Set.
                                   std::lock_guard lock(mutex_);
                                   return problem_;
                                 },
                             .intake =
                                 [this] {
                                   std::lock_guard lock(mutex_);
                                   return intake_;
                                 }});
  }

  void Set(std::string problem, IntakeProgress intake) {
    std::lock_guard lock(mutex_);
    problem_ = std::move(problem);
    intake_ = intake;
  }

  // Moves the clock by `step`, lets the due runs finish and returns what
  // they sent: a marker sent afterwards on the same socket comes after it.
  std::vector<std::string> Advance(std::chrono::nanoseconds step) {
    clock_->Advance(step);
    EXPECT_TRUE(timers_.WaitIdle());
    const std::string marker = "STATUS=marker " + std::to_string(++markers_);
    // Status puts "STATUS=" in front itself, so the marker's first 7 characters are dropped here
    // and the datagram reads exactly as `marker`.
    EXPECT_TRUE(notifier_->Status(marker.substr(7)).ok());
    EXPECT_TRUE(listener_.WaitFor(marker, 5s));
    std::vector<std::string> sent;
    auto messages = listener_.Messages();
    // `seen_` counts what earlier calls went through, markers included. Messages the test sent
    // directly since then are returned as well, ahead of those from the runs.
    for (size_t i = seen_; i < messages.size(); ++i) {
      if (messages[i].text != marker) sent.push_back(messages[i].text);
    }
    seen_ = messages.size();
    return sent;
  }

  testing::NotifyListener listener_;
  std::shared_ptr<store::cron::ManualClock> clock_ =
      std::make_shared<store::cron::ManualClock>(supervise::TimePoint(std::chrono::seconds(1'800'000'000)));
  std::shared_ptr<util::WorkerPool> pool_ = std::make_shared<util::WorkerPool>(2);
  supervise::TimerService timers_{clock_, pool_, 1};
  std::unique_ptr<SystemdNotifier> notifier_;
  std::mutex mutex_;
  std::string problem_ = "start-up has not finished";
  IntakeProgress intake_;
  int markers_ = 0;
  size_t seen_ = 0;
};

using Sent = std::vector<std::string>;

TEST_F(ServiceHeartbeatTest, ReadyOnceHealthyThenPingsEveryHalfTimeout) {
  ASSERT_TRUE(listener_.bound());
  Set("broker disconnected", {});
  Start(2s);
  // The first run is due at once, so a step of zero is enough to trigger it.
  EXPECT_EQ(Advance(0s), (Sent{"STATUS=unavailable: broker disconnected"})) << "not ready: no READY, no ping";
  // With a watchdog of 2 s the period is 1 s even before readiness, so the next run is still 1 ms
  // away.
  EXPECT_EQ(Advance(999ms), Sent{});
  Set("", {});
  // The order is that of one run: status, readiness, ping. The first ping goes out in the same run
  // that becomes ready.
  EXPECT_EQ(Advance(1ms), (Sent{"STATUS=running", "READY=1", "WATCHDOG=1"}));
  EXPECT_EQ(Advance(999ms), Sent{});
  EXPECT_EQ(Advance(1ms), Sent{"WATCHDOG=1"});
  // A broker lost while running changes the status line, not the pings:
  // the service is alive and reconnects.
  Set("broker disconnected", {});
  EXPECT_EQ(Advance(1s), (Sent{"STATUS=unavailable: broker disconnected", "WATCHDOG=1"}));
  Set("", {});
  EXPECT_EQ(Advance(1s), (Sent{"STATUS=running", "WATCHDOG=1"}));
}

TEST_F(ServiceHeartbeatTest, AStuckIntakeWithholdsThePingsUntilItMovesAgain) {
  ASSERT_TRUE(listener_.bound());
  // As many left as entered: nothing is inside, so the first reading is an idle one.
  Set("", {.entered = 5, .left = 5});
  Start(2s);
  EXPECT_EQ(Advance(0s), (Sent{"STATUS=running", "READY=1", "WATCHDOG=1"}));
  // Each step is judged against the reading of the step before, the first against 5 entered and 5
  // left. With 6 and 5 after 5 and 5 a delivery is inside, but it was not there at the previous
  // ping, so the ping goes out; 6 and 5 again means it has been held for a whole period. At 7 and
  // 6 one is still inside, yet one has left, which counts as progress.
  struct Step {
    const char* title;
    IntakeProgress intake;
    bool pinged;
  } steps[] = {
      {"idle", {.entered = 5, .left = 5}, true},
      {"a delivery came in and is inside", {.entered = 6, .left = 5}, true},
      {"still inside, none left since", {.entered = 6, .left = 5}, false},
      {"more wait behind it", {.entered = 6, .left = 5}, false},
      {"it left, the next is inside", {.entered = 7, .left = 6}, true},
      {"busy under load, handing on", {.entered = 40, .left = 39}, true},
      {"busy under load, handing on still", {.entered = 90, .left = 89}, true},
      {"the last is held", {.entered = 90, .left = 89}, false},
      {"idle again", {.entered = 90, .left = 90}, true},
  };
  for (const auto& step : steps) {
    Set("", step.intake);
    EXPECT_EQ(Advance(1s), step.pinged ? Sent{"WATCHDOG=1"} : Sent{}) << step.title;
  }
}

TEST_F(ServiceHeartbeatTest, WithoutAWatchdogOnlyReadinessAndStatus) {
  ASSERT_TRUE(listener_.bound());
  // These counts stay the same through the whole test and would withhold pings under a watchdog.
  // Here they must have no effect on readiness or status.
  Set("", {.entered = 1, .left = 0});
  Start(0us);
  EXPECT_EQ(Advance(0s), (Sent{"STATUS=running", "READY=1"}));
  // The run does happen, but an unchanged health sends no second status line.
  EXPECT_EQ(Advance(ServiceHeartbeat::kStatusPoll), Sent{});
  Set("not a cluster member", {.entered = 1, .left = 0});
  EXPECT_EQ(Advance(ServiceHeartbeat::kStatusPoll), Sent{"STATUS=unavailable: not a cluster member"});
}

TEST_F(ServiceHeartbeatTest, NothingRunsWithoutANotifySocket) {
  // The empty socket name decides, not the watchdog: with 2 s set, Start still returns before it
  // creates or arms a heartbeat.
  SystemdNotifier disabled("", 2s);
  ServiceHeartbeat::Start({.notifier = disabled,
                           .timers = timers_,
                           .health = [] { return std::string(); },
                           .intake = [] { return IntakeProgress{}; }});
  EXPECT_EQ(timers_.Pending(), 0u);
  EXPECT_EQ(timers_.Running(), 0u);
}

TEST_F(ServiceHeartbeatTest, AnnouncedStopEndsThePings) {
  ASSERT_TRUE(listener_.bound());
  Set("", {});
  Start(2s);
  EXPECT_EQ(Advance(0s), (Sent{"STATUS=running", "READY=1", "WATCHDOG=1"}));
  // Sent by the test itself and not by a run, so both messages turn up in the result of the next
  // Advance.
  ASSERT_TRUE(notifier_->Stopping().ok());
  ASSERT_TRUE(notifier_->Status("stopping").ok());
  // Health changes as the clean-up goes; the stop's status line stays.
  Set("start-up has not finished", {});
  // The run armed before the stop still falls due, but it returns before it reads the health, so
  // the new problem is not reported.
  EXPECT_EQ(Advance(1s), (Sent{"STOPPING=1", "STATUS=stopping"}));
  EXPECT_EQ(Advance(1s), Sent{});
  EXPECT_EQ(timers_.Pending(), 0u) << "the heartbeat ends with the stop";
}

}  // namespace
}  // namespace computed::app
