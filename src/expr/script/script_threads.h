#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "expr/script/call_gate.h"

struct JSContext;

namespace computed::expr::script {

// The threads that run scripts. The engine's context belongs to the thread
// that made it and an interpreter lives in one context for good, so each
// interpreter is placed on one of a fixed number of threads when it is made
// and every use of it is handed to that thread. One watchdog thread for all
// of them requests an interrupt of the call running on a thread once its
// deadline has passed or its evaluator stopped: the engine never reads a
// clock to enforce a time limit.

// How many threads run scripts and the GC heap bound of each one's context;
// read when the first interpreter is made (later calls change nothing).
inline constexpr size_t kDefaultHeapBytes = size_t{64} << 20;
void SetScriptThreads(size_t count);
void SetHeapBytes(size_t bytes);
// The count used when none is set: the cores, at least 4 and at most 16.
// Scripts mostly compute, so more threads than cores add no speed; at least
// 4 leaves others running on a small machine while a few scripts sleep; and
// each thread costs about 2.6 MiB while the count times the heap bound is
// what all scripts together may hold (at most 1 GiB by default).
size_t DefaultScriptThreads();

class ScriptThread;

// A task handed to a script thread: run once, on that thread, with its
// context.
class ScriptTask {
 public:
  virtual ~ScriptTask() = default;
  virtual void Run(JSContext* context) = 0;
};

// How a task handed to a thread ended for the caller.
enum class Handed { kRan, kTimedOut, kStopped };

class ScriptThread {
 public:
  // Runs `task` on this thread (at once, when called on it) and returns
  // when it has run. A task that has not started by `deadline`, or by the
  // stop of `stop`, is dropped and the caller told so. While it runs, the
  // watchdog interrupts it at the deadline given to Watch.
  Handed Run(ScriptTask& task, std::chrono::steady_clock::time_point deadline, const StopSignal* stop);

  // Runs `work` on this thread some time later; the caller does not wait.
  void Post(std::unique_ptr<ScriptTask> work);

  // For the running task: the deadline at which the watchdog requests the
  // interrupt (time_point::max() for none); returns the one it replaces.
  std::chrono::steady_clock::time_point Watch(std::chrono::steady_clock::time_point deadline);

  // On this thread: collects the heap once the thread has been idle for a
  // moment, returning to the system what dropped interpreters held (typed
  // arrays among it, which the heap's own triggers do not count).
  void CollectWhenIdle() { collect_when_idle_ = true; }

  // Whether the calling thread is this one.
  bool IsCurrent() const { return std::this_thread::get_id() == id_; }

  // The thread's context, for use on this thread only.
  JSContext* Context() const { return context_; }

  // Interpreters placed here and still alive.
  size_t Placed() const { return placed_.load(std::memory_order_relaxed); }

 private:
  friend class ScriptThreads;
  struct Queued;
  // Starts the thread, which makes its context; Ready waits for that.
  explicit ScriptThread(size_t heap_bytes);
  void Ready() { ready_.get_future().wait(); }
  void Loop();
  // Drops the queued tasks of `stop` and interrupts the running one.
  void Stopped(const StopSignal* stop);

  std::promise<void> ready_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Queued*> queue_;
  bool sleeping_ = false;            // waiting on work_; under mutex_
  bool busy_ = true;                 // running a task or collecting; under mutex_
  bool collect_when_idle_ = false;   // used on this thread only
  std::atomic<size_t> handed_{0};    // tasks queued or posted, ever
  std::deque<std::unique_ptr<ScriptTask>> posted_;
  JSContext* context_ = nullptr;  // made and used on this thread only
  std::thread::id id_;
  std::atomic<size_t> placed_{0};
  std::atomic<int64_t> deadline_{INT64_MAX};  // nanoseconds of the steady clock
  std::atomic<int64_t> interrupted_at_{0};    // the deadline last interrupted
};

class ScriptThreads {
 public:
  // The process's threads, started on first use.
  static ScriptThreads& Get();
  // The threads if they have been started, else null.
  static ScriptThreads* Started();

  // The least loaded thread, for a new interpreter; Release gives it back.
  ScriptThread& Place();
  void Release(ScriptThread& thread) { thread.placed_.fetch_sub(1, std::memory_order_relaxed); }

  // Ends at once the waiting and running tasks of an evaluator that
  // stopped.
  void Stopped(const StopSignal* stop);

  size_t Count() const { return threads_.size(); }
  size_t HeapBytes() const { return heap_bytes_; }

  // As the process exits: whether the watchdog and every thread have
  // stopped using the engine, within `within`.
  bool Idle(std::chrono::milliseconds within);

  // Tells the watchdog that a thread has a new deadline.
  void DeadlineSet();

 private:
  ScriptThreads(size_t count, size_t heap_bytes);
  void Watchdog();

  const size_t heap_bytes_;
  std::vector<std::unique_ptr<ScriptThread>> threads_;
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_wake_;
  std::atomic<bool> watchdog_idle_{false};
};

}  // namespace computed::expr::script
