#include "supervise/timer_service.h"

namespace computed::supervise {

TimerService::TimerService(std::shared_ptr<Clock> clock, std::shared_ptr<util::WorkerPool> pool)
    : clock_(std::move(clock)), pool_(std::move(pool)), thread_([this] { Loop(); }) {}

void TimerService::Arm(TimePoint due, std::shared_ptr<Timed> timed) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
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
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t TimerService::Pending() {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

void TimerService::Finished() {
  std::lock_guard lock(mutex_);
  --running_;
  idle_.notify_all();
}

void TimerService::Loop() {
  std::vector<Entry> due;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const int64_t now = Ticks(clock_->Now());
    while (!heap_.empty() && heap_.top().due <= now) {
      due.push_back(heap_.top());
      heap_.pop();
    }
    if (!due.empty()) {
      running_ += due.size();
      lock.unlock();
      for (Entry& entry : due) {
        pool_->Submit([this, entry = std::move(entry)] {
          entry.timed->OnDue(TimePoint(TimePoint::duration(entry.due)));
          Finished();
        });
      }
      due.clear();
      lock.lock();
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
    idle_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace computed::supervise

