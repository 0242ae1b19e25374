/*
 * A timer thread sleeps until the earliest due time in a heap, then hands the due entries to a
 * worker pool, where Run calls OnDue. Arm, the timer thread and the pool threads share the heap,
 * the lanes and the running count under one mutex, which is not held while work is submitted or
 * run. A due entry whose lane is full stays in that lane until a finishing Run submits it in its
 * own place.
 */
#include "supervise/timer_service.h"

namespace computed::supervise {

TimerService::TimerService(std::shared_ptr<Clock> clock, std::shared_ptr<util::WorkerPool> pool, size_t lane_share)
    : clock_(std::move(clock)), pool_(std::move(pool)), lane_share_(lane_share), thread_([this] { Loop(); }) {}

void TimerService::Arm(TimePoint due, std::shared_ptr<Timed> timed) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Only a new earliest time shortens the thread's sleep: with 5 on top, arming 3 wakes it, arming
  // 5 or 8 does not.
  const bool earliest = heap_.empty() || Ticks(due) < heap_.top().due;
  heap_.push({Ticks(due), std::move(timed)});
  if (earliest) wake_.notify_one();
}

void TimerService::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    heap_ = {};
    lanes_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t TimerService::Pending() {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

size_t TimerService::Running() {
  std::lock_guard lock(mutex_);
  return running_;
}

bool TimerService::Admit(const Entry& entry) {
  // Counted before the lane is looked at, so an entry that has to wait counts too; Run takes it
  // off after its OnDue.
  ++running_;
  if (lane_share_ == 0) return true;
  Lane& lane = lanes_[std::string(entry.timed->Lane())];
  if (lane.running < lane_share_) {
    ++lane.running;
    return true;
  }
  lane.waiting.push_back(entry);
  return false;
}

void TimerService::Run(Entry entry) {
  entry.timed->OnDue(TimePoint(TimePoint::duration(entry.due)));
  std::optional<Entry> next;
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (lane_share_ != 0) {
      auto lane = lanes_.find(std::string(entry.timed->Lane()));
      // Stop may have cleared the lanes while OnDue ran.
      if (lane != lanes_.end()) {
        if (!lane->second.waiting.empty()) {
          // The lane's next timer takes over this call's place.
          next = std::move(lane->second.waiting.front());
          lane->second.waiting.pop_front();
        } else if (--lane->second.running == 0) {
          lanes_.erase(lane);
        }
      }
    }
    idle_.notify_all();
  }
  if (next) pool_->Submit([this, next = std::move(*next)]() mutable { Run(std::move(next)); });
}

void TimerService::Loop() {
  std::vector<Entry> due;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const int64_t now = Ticks(clock_->Now());
    while (!heap_.empty() && heap_.top().due <= now) {
      if (Admit(heap_.top())) due.push_back(heap_.top());
      heap_.pop();
    }
    if (!due.empty()) {
      lock.unlock();
      for (Entry& entry : due) {
        pool_->Submit([this, entry = std::move(entry)]() mutable { Run(std::move(entry)); });
      }
      due.clear();
      lock.lock();
      // The lock was free during the submits, so timers may have been armed or the service
      // stopped; look at everything again before sleeping.
      continue;
    }
    std::optional<TimePoint> next;
    if (!heap_.empty()) next = TimePoint(TimePoint::duration(heap_.top().due));
    clock_->WaitUntil(wake_, lock, next);
  }
}

bool TimerService::WaitIdle(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    const bool nothing_due = heap_.empty() || heap_.top().due > Ticks(clock_->Now());
    if (running_ == 0 && nothing_due) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // Moving the clock does not notify idle_, so the wait is cut short to read the clock again.
    idle_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace computed::supervise

