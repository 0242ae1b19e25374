#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace computed::pipeline {

// The bound on the handler tasks of one subscription: a counting semaphore
// whose waiters give up once it is closed, so that stopping the intake never
// waits for a slot that will not come.
class HandlerSlots {
 public:
  explicit HandlerSlots(int64_t count) : free_(count) {}

  // Waits for a free slot and takes it; false, taking none, once closed.
  bool Acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || free_ > 0; });
    if (closed_) return false;
    --free_;
    return true;
  }

  void Release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    changed_.notify_one();
  }

  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t free_;
  bool closed_ = false;
};

}  // namespace computed::pipeline
