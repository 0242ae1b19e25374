#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace computed::util {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until `expected` of them run at once: they can all
// finish only if the pool spreads them over that many threads.
TEST(WorkerPoolTest, TasksThatPileUpRunOnEveryThread) {
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int finished = 0;
  bool all_met = true;
  {
    WorkerPool pool(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      pool.Submit([&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        if (!changed.wait_for(lock, 10s, [&] { return running == kThreads; })) all_met = false;
        ++finished;
        changed.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return finished == kThreads; }));
  }
  EXPECT_TRUE(all_met) << "the tasks did not run on " << kThreads << " threads at once";
}

// One thread: tasks run one at a time in submission order, also when they
// come in bursts and between idle periods.
TEST(WorkerPoolTest, OneThreadKeepsSubmissionOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  WorkerPool pool(1);
  int next = 0;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&, n = next++] {
        std::lock_guard lock(mutex);
        order.push_back(n);
        changed.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return static_cast<int>(order.size()) == next; }));
  }
  for (int i = 0; i < next; ++i) ASSERT_EQ(order[i], i);
}

// A bounded pool whose only thread is held: Submit fills it to its capacity;
// a Lift lets more in; past the capacity a producer waits until Stop
// releases it without queueing its task.
TEST(WorkerPoolTest, FullPoolHoldsTheProducerBack) {
  constexpr size_t kCapacity = 3;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int ran = 0;
  auto task = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
    ++ran;
  };
  WorkerPool pool(1, kCapacity);
  pool.Submit(task);  // taken by the thread, which waits
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Queued() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  for (size_t i = 0; i < kCapacity; ++i) pool.Submit(task);
  EXPECT_EQ(pool.Queued(), kCapacity);
  {
    WorkerPool::Lift lift(pool);
    pool.Submit(task);  // would wait for ever without the lift
  }
  EXPECT_EQ(pool.Queued(), kCapacity + 1);

  std::atomic<bool> returned = false;
  std::thread producer([&] {
    pool.Submit(task);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "Submit did not wait for room";
  std::thread stopper([&] { pool.Stop(); });
  producer.join();  // released by Stop
  EXPECT_TRUE(returned);
  EXPECT_EQ(pool.Queued(), 0u);  // dropped
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace computed::util
