/*
 * Exercises the gate and the stop signal with real threads: exclusion between callers, the three
 * ways an entry can be turned away, and a stop that reaches sleepers and waiters at several gates.
 * The tests hold a gate from the main thread to force others to wait, and watch the caller count
 * to learn when they have arrived. Long deadlines of 60s stand against waits of 10s for a result,
 * so a waiter freed merely by its own deadline fails the test.
 */
#include "expr/script/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace computed::expr::script {
namespace {

using namespace std::chrono_literals;
using Clock = CallGate::Clock;
using Entry = CallGate::Entry;

// Waits until `gate` counts `callers` inside or waiting.
bool WaitForCallers(const CallGate& gate, int64_t callers) {
  // Polls, since the gate offers no notice of arrivals. The match is exact, so the count must stay
  // at `callers` long enough to be seen.
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (gate.Callers() == callers) return true;
  }
  return false;
}

TEST(CallGateTest, OneCallerInsideAtATimeAndEachNextOneOnItsLeave) {
  CallGate gate;
  StopSignal stop;
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> inside = 0, entered = 0;
  std::atomic<bool> together = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A failed assertion here leaves only this thread's lambda; the test goes on to the join
        // and the final counts.
        ASSERT_EQ(gate.Enter(Clock::now() + 60s, 0, stop), Entry::kEntered);
        // The increment and the test are one atomic step, so of two callers inside together at
        // least one sees a count above 1.
        if (++inside > 1) together = true;
        ++entered;
        --inside;
        gate.Leave();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(together.load()) << "two callers were inside at once";
  EXPECT_EQ(entered.load(), kThreads * kRounds);
  EXPECT_EQ(gate.Callers(), 0);
}

TEST(CallGateTest, RefusalsTimeOutsAndTheStop) {
  struct Case {
    const char* name;
    int64_t max_callers;
    std::chrono::milliseconds wait;  // of the waiting caller's deadline
    bool stop;                       // raised while it waits
    Entry want;
  };
  const Case cases[] = {
      {"a caller beyond the bound is refused at once", 1, 60'000ms, false, Entry::kTooMany},
      {"a waiter gives up at its deadline", 2, 100ms, false, Entry::kTimedOut},
      {"the stop ends a wait at once", 2, 60'000ms, true, Entry::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallGate gate;
    StopSignal stop;
    // The main thread takes the gate first. With a bound of 1 the second caller is then refused,
    // and with 2 it is let in to wait.
    ASSERT_EQ(gate.Enter(Clock::now() + 60s, c.max_callers, stop), Entry::kEntered);
    auto start = Clock::now();
    auto waiter = std::async(std::launch::async, [&] { return gate.Enter(start + c.wait, c.max_callers, stop); });
    if (c.stop) {
      // A count of 2 shows that the waiter has been counted, though perhaps not that it sleeps
      // yet; the gate checks the stop before each wait, so either moment works.
      ASSERT_TRUE(WaitForCallers(gate, 2));
      stop.Stop();
    }
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the waiter was not let go";
    EXPECT_EQ(waiter.get(), c.want);
    // The deadline is reckoned from `start`, taken before the waiter was launched, so a timed-out
    // entry cannot end sooner than `c.wait` after it.
    EXPECT_GE(Clock::now() - start, c.want == Entry::kTimedOut ? c.wait : 0ms);
    // Whatever the refusal, the second caller must have given back its place in the count or never
    // taken one.
    EXPECT_EQ(gate.Callers(), 1) << "only the caller inside is left";
    gate.Leave();
    EXPECT_EQ(gate.Callers(), 0);
    // Left free, the gate lets the next caller in (after a stop it is the
    // evaluator that refuses calls, before they reach a gate).
    auto next = gate.Enter(Clock::now() + 60s, c.max_callers, stop);
    EXPECT_EQ(next, Entry::kEntered);
    gate.Leave();
  }
}

TEST(CallGateTest, TheStopWakesSleepersAndEveryWaiterOfEveryGate) {
  StopSignal stop;
  CallGate gates[3];
  for (CallGate& gate : gates) ASSERT_EQ(gate.Enter(Clock::now() + 60s, 0, stop), Entry::kEntered);
  std::vector<std::future<Entry>> waiters;
  for (CallGate& gate : gates) {
    for (int i = 0; i < 3; ++i) {
      // Three waiters at one gate put the same gate into the stop's set three times, so each must
      // remove just its own entry.
      waiters.push_back(std::async(std::launch::async, [&] { return gate.Enter(Clock::now() + 60s, 0, stop); }));
    }
  }
  auto sleeper = std::async(std::launch::async, [&] { return stop.SleepUntil(Clock::now() + 60s); });
  // One caller inside and three waiting make four.
  for (CallGate& gate : gates) ASSERT_TRUE(WaitForCallers(gate, 4));
  EXPECT_FALSE(stop.SleepUntil(Clock::now() + 1ms)) << "a sleep ends at its time before the stop";
  stop.Stop();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), Entry::kStopped);
  }
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  // True even if the sleeper had not begun to wait when the stop was raised, because the condition
  // is checked first.
  EXPECT_TRUE(sleeper.get());
  EXPECT_TRUE(stop.SleepUntil(Clock::now() + 60s)) << "after the stop no sleep waits";
  // The main thread is still inside each gate; the stop ended the waits but did not release the
  // holders.
  for (CallGate& gate : gates) gate.Leave();
}

}  // namespace
}  // namespace computed::expr::script
