#include "mq/mqtt/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace computed::mq::mqtt {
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

}  // namespace
}  // namespace computed::mq::mqtt
