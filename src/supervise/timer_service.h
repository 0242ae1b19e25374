#pragma once

// One timer thread for any number of timers: a heap of due times on an
// injectable clock. The thread only pops what is due and hands it to a
// worker pool; the work of a timer never runs on the timer thread. There is
// no cancellation: a timer's owner decides, when it is due, whether it still
// matters (lazy cancellation), and arms itself again if it wants to.
//
// Timers name a lane (the supervisions: their project). With a lane share,
// at most that many OnDue calls of one lane run at once and the lane's
// other due timers wait their turn, so a lane whose work is stuck on a slow
// backend holds a few of the pool's threads, never all of them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // The lane whose share of the threads this timer's work takes.
  virtual std::string_view Lane() const { return {}; }
};

class TimerService {
 public:
  // `lane_share`: OnDue calls of one lane that may run at once; 0 is no
  // bound.
  TimerService(std::shared_ptr<Clock> clock, std::shared_ptr<util::WorkerPool> pool, size_t lane_share = 0);
  ~TimerService() { Stop(); }
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Calls `timed->OnDue(due)` on the pool once `due` has come.
  void Arm(TimePoint due, std::shared_ptr<Timed> timed);
  // No timer fires any more once it returns; work already on the pool may
  // finish.
  void Stop();

  Clock& clock() { return *clock_; }
  // Timers armed and not yet due.
  size_t Pending();
  // Due timers whose OnDue has not finished, those waiting in their lane
  // included.
  size_t Running();
  // For tests and benchmarks: waits (real time, at most `timeout`) until
  // nothing is due by the clock and no OnDue runs. False on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Entry {
    int64_t due;  // nanoseconds since the clock's epoch
    std::shared_ptr<Timed> timed;
    bool operator>(const Entry& other) const { return due > other.due; }
  };
  // The due timers of one lane that wait for one of its running calls to
  // end.
  struct Lane {
    size_t running = 0;
    std::deque<Entry> waiting;
  };
  static int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }
  void Loop();
  // Takes a due timer into its lane; true when it may run now. Under mutex_.
  bool Admit(const Entry& entry);
  void Run(Entry entry);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<util::WorkerPool> pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  const size_t lane_share_;
  std::unordered_map<std::string, Lane> lanes_;  // lanes with a call running
  size_t running_ = 0;  // due timers whose OnDue has not finished
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace computed::supervise
