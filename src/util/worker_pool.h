#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace computed::util {

// A fixed set of threads that run submitted tasks; with one thread the tasks
// run one at a time in submission order.
//
// With a capacity, Submit waits while that many tasks wait to begin, so that
// a producer that outruns the workers is held back instead of filling memory.
// With a byte budget as well, Submit also waits while the tasks waiting to
// begin carry that many bytes (each task says how many it holds, e.g. its
// payload), so that a few large tasks cannot fill memory either; a task
// larger than the whole budget is let in when no bytes wait.
// A Lift lets tasks in beyond either bound while it lives: for a worker that
// waits on the very producer that may be held back.
//
// Waking is lazy: a task wakes an idle worker only when no worker is
// already on its way to look for one, and a worker that takes a task while
// more wait wakes the next. So a burst of small tasks is drained by one or
// two threads instead of waking every idle one (which cost half again the
// CPU per message), while tasks that pile up behind a slow one still spread
// over all the threads. The worker that went idle last is woken first.
class WorkerPool {
 public:
  // A capacity or byte budget of 0 is no bound.
  explicit WorkerPool(size_t threads, size_t capacity = 0, size_t byte_budget = 0);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, which holds `bytes`, first waiting for room when the
  // pool is bounded and full.
  void Submit(std::function<void()> task, size_t bytes = 0);
  // Drops the tasks that have not begun, lets running ones finish and joins
  // the threads; a waiting Submit returns without queueing. Must not be
  // called from one of the threads.
  void Stop();
  // Tasks submitted and not yet begun, and the bytes they hold.
  size_t Queued();
  size_t QueuedBytes();

  // While it lives, Submit does not wait for room.
  class Lift {
   public:
    explicit Lift(WorkerPool& pool);
    ~Lift();
    Lift(const Lift&) = delete;
    Lift& operator=(const Lift&) = delete;

   private:
    WorkerPool& pool_;
  };

 private:
  struct Worker {
    std::condition_variable wake;
    bool woken = false;  // told to look for a task (counted in searching_)
    std::thread thread;
  };
  // Wakes the last idle worker when none is looking for work already.
  // Called under mutex_; the worker to notify after unlocking, or nullptr.
  Worker* WakeOneLocked();
  struct Task {
    std::function<void()> run;
    size_t bytes;
  };
  void Work(Worker& self);
  bool HasRoomLocked(size_t bytes) const {
    if (lifts_ > 0) return true;
    bool count_room = capacity_ == 0 || tasks_.size() < capacity_;
    bool byte_room = byte_budget_ == 0 || queued_bytes_ == 0 || queued_bytes_ + bytes <= byte_budget_;
    return count_room && byte_room;
  }

  const size_t capacity_;
  const size_t byte_budget_;
  std::mutex mutex_;
  std::condition_variable room_;  // a task began, a lift came or the pool stops
  std::deque<Task> tasks_;
  size_t queued_bytes_ = 0;  // of tasks_
  std::vector<Worker*> idle_;  // a stack: the last to go idle is woken first
  size_t searching_ = 0;  // woken workers that have not yet found a task
  size_t lifts_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace computed::util
