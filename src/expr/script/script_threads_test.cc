#include "expr/script/script_threads.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace computed::expr::script {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A task that holds its thread for a while, as a sleeping script does.
struct Busy final : ScriptTask {
  explicit Busy(milliseconds hold) : hold(hold) {}
  void Run(JSContext*) override { std::this_thread::sleep_for(hold); }
  milliseconds hold;
};

struct Noted final : ScriptTask {
  void Run(JSContext* context) override { ran_with = context; }
  JSContext* ran_with = nullptr;
};

// Holds `thread` for `hold` from another thread; returns once it runs there.
std::future<Handed> Hold(ScriptThread& thread, milliseconds hold) {
  auto held = std::async(std::launch::async, [&thread, hold] {
    Busy busy(hold);
    return thread.Run(busy, steady_clock::now() + std::chrono::seconds(30), nullptr);
  });
  std::this_thread::sleep_for(milliseconds(50));  // it has started by now
  return held;
}

TEST(ScriptThreadsTest, TasksRunOnTheirThreadWithItsContext) {
  ScriptThread& thread = ScriptThreads::Get().Place();
  Noted noted;
  EXPECT_EQ(thread.Run(noted, steady_clock::now() + std::chrono::seconds(10), nullptr), Handed::kRan);
  EXPECT_NE(noted.ran_with, nullptr);
  ScriptThreads::Get().Release(thread);
}

TEST(ScriptThreadsTest, NewInterpretersGoToTheLeastLoadedThread) {
  ScriptThreads& threads = ScriptThreads::Get();
  ASSERT_GE(threads.Count(), 2u);
  std::vector<ScriptThread*> placed;
  for (size_t i = 0; i < threads.Count(); ++i) placed.push_back(&threads.Place());
  // One on each thread before any gets a second.
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(std::unique(placed.begin(), placed.end()), placed.end());
  for (ScriptThread* thread : placed) threads.Release(*thread);
}

TEST(ScriptThreadsTest, AWaitBehindABusyThreadEndsAtItsDeadlineOrTheStop) {
  ScriptThread& thread = ScriptThreads::Get().Place();
  struct Case {
    std::string name;
    bool stop;  // the stop is raised while it waits, else its deadline passes
    Handed want;
  };
  const Case cases[] = {{"deadline", false, Handed::kTimedOut}, {"stop", true, Handed::kStopped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = Hold(thread, milliseconds(800));
    StopSignal stop;
    Noted waiting;
    auto start = steady_clock::now();
    auto waited = std::async(std::launch::async, [&] {
      return thread.Run(waiting, steady_clock::now() + milliseconds(c.stop ? 10'000 : 200), &stop);
    });
    if (c.stop) {
      std::this_thread::sleep_for(milliseconds(100));
      stop.Stop();
      ScriptThreads::Get().Stopped(&stop);
    }
    EXPECT_EQ(waited.get(), c.want);
    EXPECT_LT(steady_clock::now() - start, milliseconds(700)) << "it waited for the busy thread";
    EXPECT_EQ(waiting.ran_with, nullptr) << "a task given up on never runs";
    EXPECT_EQ(held.get(), Handed::kRan);
  }
  ScriptThreads::Get().Release(thread);
}

}  // namespace
}  // namespace computed::expr::script
