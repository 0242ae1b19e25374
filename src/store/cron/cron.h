#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "store/cron/clock.h"
#include "store/cron/schedule.h"
#include "util/result.h"

namespace computed::store::cron {

using EntryID = int;

// A job scheduler. One thread watches the schedules and hands due runs to a
// small pool of workers. A run is skipped while the previous run of the same
// job is still working, so runs of one job never overlap.
class Cron {
 public:
  static constexpr size_t kDefaultWorkers = 4;

  explicit Cron(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(), size_t workers = kDefaultWorkers);
  // Stops, then waits for runs in progress and the threads.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job on `spec` (see ParseSchedule); a bad spec is an error.
  util::Result<EntryID> AddFunc(std::string_view spec, std::function<void()> job);
  // Adds a job on a schedule already read.
  EntryID Schedule(std::shared_ptr<const cron::Schedule> schedule, std::function<void()> job);
  // Removes a job; a run in progress finishes.
  void Remove(EntryID id);

  // Starts scheduling; does nothing when already running.
  void Start();
  // No new runs start once it returns; runs in progress are not waited for.
  void Stop();

  // The next activation of a job, while the scheduler runs and the job has one.
  std::optional<TimePoint> NextRun(EntryID id);

 private:
  struct Job {
    EntryID id;
    std::shared_ptr<const cron::Schedule> schedule;
    std::function<void()> run;
    std::optional<TimePoint> next;
    std::shared_ptr<bool> running;  // guarded by mutex_
  };

  void ScheduleLoop();
  void WorkerLoop();
  void Dispatch(Job& job);

  std::shared_ptr<Clock> clock_;
  size_t worker_count_;

  std::mutex mutex_;
  std::condition_variable wake_scheduler_;
  std::condition_variable wake_workers_;
  std::vector<Job> jobs_;
  struct Run {
    std::function<void()> job;
    std::shared_ptr<bool> running;
  };
  std::deque<Run> queue_;
  EntryID next_id_ = 1;
  bool running_ = false;
  bool stopping_ = false;

  std::thread scheduler_;
  std::vector<std::thread> workers_;
};

// The service's scheduler, already started, with the function that stops it.
// The error is always absent.
util::Result<std::pair<std::shared_ptr<Cron>, std::function<void()>>> InitCron();

}  // namespace computed::store::cron
