#pragma once

// One timer thread for any number of timers: a heap of due times on an
// injectable clock. The thread only pops what is due and hands it to a
// worker pool; the work of a timer never runs on the timer thread. There is
// no cancellation: a timer's owner decides, when it is due, whether it still
// matters (lazy cancellation), and arms itself again if it wants to.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "store/cron/clock.h"
#include "util/worker_pool.h"

namespace computed::supervise {

using store::cron::Clock;
using store::cron::TimePoint;

// Something that is told when its due time has come, on a pool thread.
class Timed {
 public:
  virtual ~Timed() = default;
  virtual void OnDue(TimePoint due) = 0;
};

class TimerService {
 public:
  TimerService(std::shared_ptr<Clock> clock, std::shared_ptr<util::WorkerPool> pool);
  ~TimerService() { Stop(); }
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Calls `timed->OnDue(due)` on the pool once `due` has come.
  void Arm(TimePoint due, std::shared_ptr<Timed> timed);
  // No timer fires any more once it returns; work already on the pool may
  // finish.
  void Stop();

  Clock& clock() { return *clock_; }
  // Timers armed and not yet handed to the pool.
  size_t Pending();
  // For tests and benchmarks: waits (real time, at most `timeout`) until
  // nothing is due by the clock and no OnDue runs. False on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Entry {
    int64_t due;  // nanoseconds since the clock's epoch
    std::shared_ptr<Timed> timed;
    bool operator>(const Entry& other) const { return due > other.due; }
  };
  static int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }
  void Loop();
  void Finished();

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<util::WorkerPool> pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  size_t running_ = 0;  // OnDue calls handed to the pool and not finished
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace computed::supervise
