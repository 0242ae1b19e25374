#include "expr/script/call_gate.h"

namespace computed::expr::script {

void StopSignal::Stop() {
  std::lock_guard lock(mutex_);
  stopped_.store(true, std::memory_order_release);
  stopped_changed_.notify_all();
  // A waiter checks the stop under its gate's lock before it waits: taking
  // that lock here means it either sees the stop or is woken by this.
  for (CallGate* gate : waiting_) {
    { std::lock_guard gate_lock(gate->mutex_); }
    gate->released_.notify_all();
  }
}

bool StopSignal::SleepUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return stopped_changed_.wait_until(lock, until, [this] { return Stopped(); });
}

void StopSignal::Register(CallGate* gate) {
  std::lock_guard lock(mutex_);
  waiting_.insert(gate);
}

void StopSignal::Unregister(CallGate* gate) {
  std::lock_guard lock(mutex_);
  waiting_.erase(waiting_.find(gate));
}

// Registered at the stop for as long as a caller may wait at the gate. It
// never holds the gate's lock while it takes the stop's (the stop takes them
// in the other order).
class CallGate::Waiting {
 public:
  Waiting(StopSignal& stop, CallGate* gate) : stop_(stop), gate_(gate) { stop_.Register(gate_); }
  ~Waiting() { stop_.Unregister(gate_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  StopSignal& stop_;
  CallGate* gate_;
};

CallGate::Entry CallGate::Enter(Clock::time_point deadline, int64_t max_callers, StopSignal& stop) {
  {
    std::lock_guard lock(mutex_);
    if (max_callers > 0 && callers_ >= max_callers) return Entry::kTooMany;
    ++callers_;
    if (!busy_) {
      busy_ = true;
      return Entry::kEntered;
    }
  }
  Waiting waiting(stop, this);
  std::unique_lock lock(mutex_);
  while (true) {
    if (stop.Stopped()) {
      --callers_;
      return Entry::kStopped;
    }
    if (!busy_) {
      busy_ = true;
      return Entry::kEntered;
    }
    if (released_.wait_until(lock, deadline) == std::cv_status::timeout && busy_) {
      --callers_;
      return Entry::kTimedOut;
    }
  }
}

void CallGate::Leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    --callers_;
  }
  released_.notify_one();
}

int64_t CallGate::Callers() const {
  std::lock_guard lock(mutex_);
  return callers_;
}

}  // namespace computed::expr::script
