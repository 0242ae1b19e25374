/*
 * Runs queued tasks on a fixed set of threads, with one mutex guarding the queue, the byte count,
 * the idle stack and the counters. Producers blocked for room share one condition variable, while
 * each worker sleeps on its own, so a chosen worker can be woken. Notifications for a task are
 * sent after unlocking, and tasks run without the lock.
 */
#include "util/worker_pool.h"

namespace computed::util {

WorkerPool::WorkerPool(size_t threads, size_t capacity, size_t byte_budget)
    : capacity_(capacity), byte_budget_(byte_budget) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  // Started once all exist, so that no worker sees a half-built list.
  for (auto& worker : workers_) worker->thread = std::thread([this, w = worker.get()] { Work(*w); });
}

WorkerPool::Worker* WorkerPool::WakeOneLocked() {
  if (searching_ > 0 || idle_.empty()) return nullptr;
  Worker* worker = idle_.back();
  // Removed here, under the lock, so that two submissions cannot pick the same worker.
  idle_.pop_back();
  worker->woken = true;
  ++searching_;
  return worker;
}

void WorkerPool::Submit(std::function<void()> task, size_t bytes) {
  Worker* wake = nullptr;
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopping_ || HasRoomLocked(bytes); });
    // Checked before queueing, since Stop has already emptied the queue and no worker would take
    // the task.
    if (stopping_) return;
    tasks_.push_back(Task{std::move(task), bytes});
    queued_bytes_ += bytes;
    wake = WakeOneLocked();
  }
  if (wake != nullptr) wake->wake.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    tasks_.clear();
    queued_bytes_ = 0;
  }
  room_.notify_all();
  for (auto& worker : workers_) worker->wake.notify_one();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void WorkerPool::Work(Worker& self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) return;
    // Cleared even if another worker has emptied the queue meanwhile; a searching_ left above zero
    // would stop WakeOneLocked from waking anyone.
    if (self.woken) {
      self.woken = false;
      --searching_;
    }
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_bytes_ -= task.bytes;
      Worker* next = tasks_.empty() ? nullptr : WakeOneLocked();
      // The task is already popped, so the 1 restores the earlier size: with capacity 3 and 2
      // tasks left, the queue was full.
      bool was_full = capacity_ != 0 && tasks_.size() + 1 >= capacity_;
      // Freed bytes may let in a producer that waits for fewer, or several.
      bool freed_bytes = byte_budget_ != 0 && task.bytes > 0;
      lock.unlock();
      if (freed_bytes) {
        room_.notify_all();
      } else if (was_full) {
        room_.notify_one();
      }
      if (next != nullptr) next->wake.notify_one();
      task.run();
      task.run = nullptr;  // its captures (a payload) go before the next wait
      lock.lock();
      continue;
    }
    idle_.push_back(&self);
    self.wake.wait(lock, [&] { return self.woken || stopping_; });
  }
}

size_t WorkerPool::Queued() {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

size_t WorkerPool::QueuedBytes() {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

WorkerPool::Lift::Lift(WorkerPool& pool) : pool_(pool) {
  {
    std::lock_guard lock(pool_.mutex_);
    ++pool_.lifts_;
  }
  pool_.room_.notify_all();
}

WorkerPool::Lift::~Lift() {
  std::lock_guard lock(pool_.mutex_);
  // Needs no notification, as ending a lift never makes room.
  --pool_.lifts_;
}

}  // namespace computed::util
