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

// A pool with a byte budget whose only thread is held: a task that would
// take the bytes waiting past the budget holds its producer back until the
// queued tasks begin; a task larger than the whole budget waits only for
// the bytes already queued.
TEST(WorkerPoolTest, ByteBudgetHoldsTheProducerBackUntilBytesAreReleased) {
  constexpr size_t kBudget = 100;
  struct Case {
    const char* name;
    std::vector<size_t> queued;
    size_t next;
    bool waits;
  } cases[] = {
      {"fits exactly", {60}, 40, false},
      {"one byte over", {60}, 41, true},
      {"many small past the budget", {50, 50}, 1, true},
      {"oversize into an empty queue", {}, 500, false},
      {"oversize behind a small one", {10}, 500, true},
      {"no bytes said", {100}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    WorkerPool pool(1, 0, kBudget);
    pool.Submit([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open; });
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.Queued() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    size_t total = 0;
    for (size_t bytes : c.queued) {
      pool.Submit([] {}, bytes);
      total += bytes;
    }
    EXPECT_EQ(pool.QueuedBytes(), total);

    std::atomic<bool> returned = false;
    std::thread producer([&] {
      pool.Submit([] {}, c.next);
      {
        std::lock_guard lock(mutex);
        returned = true;
      }
      changed.notify_all();
    });
    if (c.waits) {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(returned) << "Submit did not wait for bytes";
      EXPECT_EQ(pool.QueuedBytes(), total);
    }
    {
      std::unique_lock lock(mutex);
      if (!c.waits) EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return returned.load(); }));
      open = true;
    }
    changed.notify_all();
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return returned.load(); })) << "producer never let in";
    }
    producer.join();
    deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.Queued() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.QueuedBytes(), 0u);
  }
}

}  // namespace
}  // namespace computed::util
