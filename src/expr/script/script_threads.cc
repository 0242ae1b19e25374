#include "expr/script/script_threads.h"

#include <js/Interrupt.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "expr/script/engine.h"

namespace computed::expr::script {
namespace {

using std::chrono::steady_clock;

// Each script thread's stack: room for the engine's recursion quota (three
// quarters of it) and our frames beyond.
constexpr size_t kStackBytes = size_t{16} << 20;
// How long a script thread that ran out of work looks for more before it
// sleeps, and a caller looks for its task's end before it sleeps: a hand-off
// to a sleeping thread and back costs two wake-ups of tens of
// microseconds, against a cached call of about one.
constexpr auto kThreadSpin = std::chrono::microseconds(20);
constexpr auto kCallerSpin = std::chrono::microseconds(50);

// Spins until `done()` or `limit` has passed; whether it was done.
template <class Done>
bool SpinUntil(Done done, std::chrono::nanoseconds limit) {
  const auto end = steady_clock::now() + limit;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      __builtin_ia32_pause();
    }
    if (steady_clock::now() >= end) return done();
  }
}

// How long a thread that dropped interpreters stays idle before it collects
// its heap: not between the calls of a burst.
constexpr auto kIdleBeforeCollecting = std::chrono::milliseconds(100);

// The longest the watchdog sleeps while calls run: a call whose deadline it
// did not yet know of is interrupted at most this late.
constexpr auto kWatchdogTick = std::chrono::milliseconds(20);
// How long the watchdog goes on ticking after the last call it watched.
constexpr int64_t kWatchdogRest = std::chrono::nanoseconds(std::chrono::seconds(1)).count();

std::atomic<size_t> configured_threads{0};
// Set as the process exits: the threads take no more work, and what is
// handed to them is dropped (the engine is being shut down).
std::atomic<bool> exiting{false};
std::atomic<ScriptThreads*> started{nullptr};
std::atomic<size_t> configured_heap_bytes{kDefaultHeapBytes};

int64_t Ticks(steady_clock::time_point t) {
  if (t == steady_clock::time_point::max()) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

steady_clock::time_point FromTicks(int64_t ticks) {
  if (ticks == INT64_MAX) return steady_clock::time_point::max();
  return steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(std::chrono::nanoseconds(ticks)));
}

// Starts `body` on a thread of its own with a stack of kStackBytes (the
// standard thread takes the process's default, which may be small).
void StartThread(std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  int failed = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
        (*run)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attributes);
  if (failed != 0) std::abort();  // the evaluator cannot work without its threads
  pthread_detach(thread);
}

}  // namespace

void SetScriptThreads(size_t count) { configured_threads = count; }
void SetHeapBytes(size_t bytes) { configured_heap_bytes = bytes; }

size_t DefaultScriptThreads() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores, 4, 16);
}

// A task waiting for, or running on, a thread. It lives on its caller's
// stack, and whoever finishes it touches it last by setting `released`: the
// caller returns only after that. The caller sleeps only after saying so in
// `asleep`; a finisher that sees it wakes the caller under `mutex`, and one
// that does not never takes the lock (the caller then sees the state before
// it would sleep).
struct ScriptThread::Queued {
  enum State { kWaiting, kRunning, kDone, kDropped };
  ScriptTask* task;
  steady_clock::time_point deadline;
  const StopSignal* stop;
  std::atomic<State> state{kWaiting};
  std::atomic<bool> asleep{false};
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::condition_variable changed;

  void Finish(State final) {
    state.store(final, std::memory_order_seq_cst);
    if (asleep.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mutex);
      changed.notify_one();
    }
    released.store(true, std::memory_order_release);
  }

  bool Ended() const {
    State now = state.load(std::memory_order_seq_cst);
    return now == kDone || now == kDropped;
  }
};

ScriptThread::ScriptThread(size_t heap_bytes) {
  StartThread([this, heap_bytes] {
    id_ = std::this_thread::get_id();
    context_ = NewContext(heap_bytes, kStackBytes);
    if (context_ == nullptr) std::abort();
    ready_.set_value();
    Loop();
  });
}

void ScriptThread::Loop() {
  while (true) {
    Queued* next = nullptr;
    std::unique_ptr<ScriptTask> posted;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && posted_.empty()) {
        const size_t handed = handed_.load(std::memory_order_acquire);
        lock.unlock();
        SpinUntil([&] { return handed_.load(std::memory_order_acquire) != handed; }, kThreadSpin);
        lock.lock();
      }
      busy_ = false;
      while (queue_.empty() && posted_.empty() && !exiting) {
        sleeping_ = true;
        if (!collect_when_idle_) {
          work_.wait(lock);
        } else if (work_.wait_for(lock, kIdleBeforeCollecting) == std::cv_status::timeout && queue_.empty() &&
                   posted_.empty() && !exiting) {
          collect_when_idle_ = false;
          busy_ = true;
          lock.unlock();
          CollectShrinking(context_);
          lock.lock();
          busy_ = false;
        }
        sleeping_ = false;
      }
      if (exiting) {
        // Never woken again; what was queued is left as it is.
        work_.wait(lock, [] { return false; });
      }
      busy_ = true;
      if (!posted_.empty()) {
        posted = std::move(posted_.front());
        posted_.pop_front();
      } else {
        next = queue_.front();
        queue_.pop_front();
        next->state.store(Queued::kRunning, std::memory_order_release);
      }
    }
    if (posted) {
      posted->Run(context_);
      continue;
    }
    if (next->stop != nullptr && next->stop->Stopped()) {
      next->Finish(Queued::kDropped);
      continue;
    }
    next->task->Run(context_);
    Watch(steady_clock::time_point::max());
    next->Finish(Queued::kDone);
  }
}

Handed ScriptThread::Run(ScriptTask& task, steady_clock::time_point deadline, const StopSignal* stop) {
  if (IsCurrent()) {
    task.Run(context_);
    return Handed::kRan;
  }
  Queued queued{.task = &task, .deadline = deadline, .stop = stop};
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if ((stop != nullptr && stop->Stopped()) || exiting) return Handed::kStopped;
    queue_.push_back(&queued);
    handed_.fetch_add(1, std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) work_.notify_one();
  // Most calls end within the spin.
  if (!SpinUntil([&] { return queued.released.load(std::memory_order_acquire); }, kCallerSpin)) {
    std::unique_lock lock(queued.mutex);
    queued.asleep.store(true, std::memory_order_seq_cst);
    while (!queued.Ended()) {
      if (queued.state.load(std::memory_order_seq_cst) == Queued::kRunning) {
        // Started: it ends by itself, at the latest when the watchdog
        // interrupts it.
        queued.changed.wait(lock);
        continue;
      }
      if (queued.changed.wait_until(lock, deadline) != std::cv_status::timeout) continue;
      // Past the deadline and maybe still waiting: taken back unless the
      // thread has just started it. The thread's lock is never taken while
      // holding the task's (a finisher takes them the other way round).
      lock.unlock();
      {
        std::lock_guard thread_lock(mutex_);
        auto found = std::find(queue_.begin(), queue_.end(), &queued);
        if (found != queue_.end()) {
          queue_.erase(found);
          return Handed::kTimedOut;  // no one else touches it now
        }
      }
      lock.lock();
      deadline = steady_clock::time_point::max();
    }
  }
  // The finisher may still be waking us: it is done with the task once it
  // released it.
  while (!queued.released.load(std::memory_order_acquire)) __builtin_ia32_pause();
  return queued.state.load(std::memory_order_acquire) == Queued::kDone ? Handed::kRan : Handed::kStopped;
}

void ScriptThread::Post(std::unique_ptr<ScriptTask> work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (exiting) {
      // Never run (the engine is being shut down): what it would free goes
      // with the process.
      posted_.push_back(std::move(work));
      return;
    }
    posted_.push_back(std::move(work));
    handed_.fetch_add(1, std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) work_.notify_one();
}

steady_clock::time_point ScriptThread::Watch(steady_clock::time_point deadline) {
  int64_t previous = deadline_.exchange(Ticks(deadline), std::memory_order_seq_cst);
  interrupted_at_.store(0, std::memory_order_relaxed);
  if (deadline != steady_clock::time_point::max()) ScriptThreads::Get().DeadlineSet();
  return FromTicks(previous);
}

void ScriptThread::Stopped(const StopSignal* stop) {
  std::vector<Queued*> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->stop == stop) {
        dropped.push_back(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Out of the queue, no one else finishes them.
  for (Queued* queued : dropped) queued->Finish(Queued::kDropped);
  JS_RequestInterruptCallback(context_);
}

ScriptThreads& ScriptThreads::Get() {
  // Lives as long as the process: its threads never end.
  static ScriptThreads* const threads = [] {
    size_t count = configured_threads.load();
    auto* made = new ScriptThreads(count > 0 ? count : DefaultScriptThreads(), configured_heap_bytes.load());
    // Registered after the engine started, so run before its statics are
    // destroyed.
    std::atexit([] {
      exiting = true;
      // The engine is shut down once no thread uses it; a call still
      // running after a while (the service stops its scripts before it
      // exits) leaves it as it is.
      if (threads->Idle(std::chrono::seconds(2))) ShutDownEngine();
    });
    started.store(made, std::memory_order_release);
    return made;
  }();
  return *threads;
}

ScriptThreads::ScriptThreads(size_t count, size_t heap_bytes) : heap_bytes_(heap_bytes) {
  // The contexts are made at once, each on its thread.
  for (size_t i = 0; i < count; ++i) threads_.push_back(std::unique_ptr<ScriptThread>(new ScriptThread(heap_bytes)));
  for (const auto& thread : threads_) thread->Ready();
  StartThread([this] { Watchdog(); });
}

ScriptThreads* ScriptThreads::Started() { return started.load(std::memory_order_acquire); }

bool ScriptThreads::Idle(std::chrono::milliseconds within) {
  // The watchdog looks at the exit under its lock before each round.
  { std::lock_guard lock(watchdog_mutex_); }
  const auto end = steady_clock::now() + within;
  for (const auto& thread : threads_) {
    while (true) {
      {
        std::lock_guard lock(thread->mutex_);
        if (!thread->busy_) break;
      }
      if (steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

ScriptThread& ScriptThreads::Place() {
  ScriptThread* least = threads_.front().get();
  for (const auto& thread : threads_) {
    if (thread->Placed() < least->Placed()) least = thread.get();
  }
  least->placed_.fetch_add(1, std::memory_order_relaxed);
  return *least;
}

void ScriptThreads::Stopped(const StopSignal* stop) {
  for (const auto& thread : threads_) thread->Stopped(stop);
}

void ScriptThreads::DeadlineSet() {
  // The watchdog, asleep with nothing to watch, must learn of the deadline;
  // awake, it sees it within a tick.
  if (!watchdog_idle_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(watchdog_mutex_);
  watchdog_wake_.notify_one();
}

void ScriptThreads::Watchdog() {
  int64_t last_watched = 0;
  std::unique_lock lock(watchdog_mutex_);
  while (true) {
    if (exiting) {
      // The engine is being shut down: never interrupt anything again.
      watchdog_wake_.wait(lock, [] { return false; });
    }
    const int64_t now = Ticks(steady_clock::now());
    int64_t next = INT64_MAX;
    bool watching = false;
    for (const auto& thread : threads_) {
      int64_t deadline = thread->deadline_.load(std::memory_order_seq_cst);
      if (deadline == INT64_MAX) continue;
      watching = true;
      if (deadline > now) {
        next = std::min(next, deadline);
      } else if (thread->interrupted_at_.exchange(deadline, std::memory_order_relaxed) != deadline) {
        JS_RequestInterruptCallback(thread->context_);
      }
    }
    // It sleeps until woken only after a while with no call to watch:
    // waking it costs the call that starts a system call.
    if (watching) last_watched = now;
    if (!watching && now - last_watched >= kWatchdogRest) {
      // Idle until a thread sets a deadline: flagged first, then looked at
      // again, so that a deadline set in between is not missed.
      watchdog_idle_.store(true, std::memory_order_seq_cst);
      bool any = std::any_of(threads_.begin(), threads_.end(), [](const auto& thread) {
        return thread->deadline_.load(std::memory_order_seq_cst) != INT64_MAX;
      });
      if (!any) watchdog_wake_.wait(lock);
      watchdog_idle_.store(false, std::memory_order_seq_cst);
      continue;
    }
    auto wake = std::min(steady_clock::now() + kWatchdogTick, FromTicks(next));
    watchdog_wake_.wait_until(lock, wake);
  }
}

}  // namespace computed::expr::script
