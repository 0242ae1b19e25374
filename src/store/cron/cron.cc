/*
 * One scheduling thread turns schedules into queued runs, and a pool of workers executes them
 * outside the lock. A single mutex guards the jobs, the queue and the running flags; a flag is set
 * in Dispatch and cleared when the worker finishes or Stop drops the run. A job gets its first
 * activation time from Start, or on being added while the scheduler runs. Stop ends only the
 * scheduling thread, and the workers live on until destruction, so a later Start reuses them.
 */
#include "store/cron/cron.h"

#include <algorithm>
#include <exception>

#include "log/logger.h"

namespace computed::store::cron {

Cron::Cron(std::shared_ptr<Clock> clock, size_t workers)
    : clock_(std::move(clock)), worker_count_(std::max<size_t>(workers, 1)) {}

Cron::~Cron() {
  Stop();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or a worker between testing its condition and falling asleep could miss
    // the notification and the join would hang.
    stopping_ = true;
  }
  wake_workers_.notify_all();
  for (auto& worker : workers_) worker.join();
}

util::Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = ParseSchedule(spec);
  if (!schedule.ok()) return schedule.error();
  return Schedule(std::move(*schedule), std::move(job));
}

EntryID Cron::Schedule(std::shared_ptr<const cron::Schedule> schedule, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  Job entry{next_id_++, std::move(schedule), std::move(job), std::nullopt, std::make_shared<bool>(false)};
  if (running_) entry.next = entry.schedule->Next(clock_->Now());
  jobs_.push_back(std::move(entry));
  wake_scheduler_.notify_one();
  return jobs_.back().id;
}

void Cron::Remove(EntryID id) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [id](const Job& job) { return job.id == id; });
  wake_scheduler_.notify_one();
}

std::optional<TimePoint> Cron::NextRun(EntryID id) {
  std::lock_guard lock(mutex_);
  for (const Job& job : jobs_) {
    if (job.id == id) return job.next;
  }
  return std::nullopt;
}

void Cron::Start() {
  std::lock_guard lock(mutex_);
  if (running_ || stopping_) return;
  running_ = true;
  TimePoint now = clock_->Now();
  for (Job& job : jobs_) job.next = job.schedule->Next(now);
  scheduler_ = std::thread([this] { ScheduleLoop(); });
  while (workers_.size() < worker_count_) workers_.emplace_back([this] { WorkerLoop(); });
}

void Cron::Stop() {
  std::thread scheduler;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Runs that are due but have not begun never begin.
    for (Run& run : queue_) *run.running = false;
    // The flags were cleared first: a run dropped with its flag still set would make Dispatch skip
    // that job for good after a later Start.
    queue_.clear();
    wake_scheduler_.notify_all();
    // Joined outside the lock, because ScheduleLoop must reacquire mutex_ to see the change and
    // leave.
    scheduler = std::move(scheduler_);
  }
  // Once the scheduling loop has left, nothing can be dispatched any more.
  if (scheduler.joinable()) scheduler.join();
}

void Cron::ScheduleLoop() {
  std::unique_lock lock(mutex_);
  while (running_) {
    TimePoint now = clock_->Now();
    std::optional<TimePoint> earliest;
    for (Job& job : jobs_) {
      if (job.next && *job.next <= now) {
        Dispatch(job);
        // Counting from now, not from the missed time, folds a backlog into one run: after a
        // two-minute jump a one-second job is queued once, not 120 times.
        job.next = job.schedule->Next(now);
      }
      if (job.next && (!earliest || *job.next < *earliest)) earliest = job.next;
    }
    clock_->WaitUntil(wake_scheduler_, lock, earliest);
  }
}

// Called with mutex_ held. The decision to skip is taken here, on the
// scheduling thread, so that it follows the order of activations.
void Cron::Dispatch(Job& job) {
  if (*job.running) {
    log::Debugf("cron: skip a run of job %d, its previous run still works", job.id);
    return;
  }
  *job.running = true;
  // The run carries its own function and flag, so it stays valid if Remove erases the job.
  queue_.push_back(Run{job.run, job.running});
  wake_workers_.notify_one();
}

void Cron::WorkerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_workers_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Run run = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception leaving the thread function would end the process.
    try {
      run.job();
    } catch (const std::exception& e) {
      log::Errorf("cron: job failed: %s", e.what());
    } catch (...) {
      log::Errorf("cron: job failed");
    }
    lock.lock();
    *run.running = false;
  }
}

util::Result<std::pair<std::shared_ptr<Cron>, std::function<void()>>> InitCron() {
  auto scheduler = std::make_shared<Cron>();
  scheduler->Start();
  return std::pair<std::shared_ptr<Cron>, std::function<void()>>{scheduler, [scheduler] { scheduler->Stop(); }};
}

}  // namespace computed::store::cron
