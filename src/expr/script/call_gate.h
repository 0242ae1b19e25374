#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace computed::expr::script {

class CallGate;

// The stop of an evaluator: once raised, every sleep of a script and every
// wait for an interpreter ends at once, and no call starts.
class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Raises the stop and wakes whatever waits.
  void Stop();

  // Sleeps until `until` or the stop, whichever comes first; true when
  // the stop ended it.
  bool SleepUntil(Clock::time_point until);

 private:
  friend class CallGate;
  void Register(CallGate* gate);
  void Unregister(CallGate* gate);

  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  std::multiset<CallGate*> waiting_;  // a gate once per call waiting at it
};

// The entry to one interpreter: one call at a time inside, a bounded number
// of callers inside or waiting, and no wait past the caller's deadline or
// the stop.
class CallGate {
 public:
  using Clock = StopSignal::Clock;
  enum class Entry { kEntered, kTooMany, kTimedOut, kStopped };

  // Takes the interpreter when it is free by `deadline`. With `max_callers`
  // above zero, refuses at once a caller that would make more than that many
  // inside or waiting. Every kEntered is followed by one Leave.
  Entry Enter(Clock::time_point deadline, int64_t max_callers, StopSignal& stop);
  void Leave();

  // Callers inside or waiting.
  int64_t Callers() const;

 private:
  friend class StopSignal;
  // Unregisters its call at the stop when the wait ends.
  class Waiting;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool busy_ = false;
  int64_t callers_ = 0;
};

// Holds a gate entered until it goes out of scope.
class InsideGate {
 public:
  explicit InsideGate(CallGate& gate) : gate_(gate) {}
  ~InsideGate() { gate_.Leave(); }
  InsideGate(const InsideGate&) = delete;
  InsideGate& operator=(const InsideGate&) = delete;

 private:
  CallGate& gate_;
};

}  // namespace computed::expr::script
