/*
 * Runs queued tasks on a fixed set of threads, with one mutex guarding the queue and the stop flag
 * that Submit, Stop and Work share.
 */
#include "mq/mqtt/worker_pool.h"

namespace computed::mq::mqtt {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // A task submitted after Stop is silently dropped.
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  // Joined without the mutex, which each worker needs to wake and see the flag.
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked so that other workers can run tasks and a task may itself call Submit.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace computed::mq::mqtt
