// The timer service on a clock the test moves, with timers armed from many
// threads at once: each fires once, when due and not before, in due order.
#include "supervise/timer_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <random>
#include <thread>
#include <vector>

namespace computed::supervise {
namespace {

using std::chrono::seconds;

const TimePoint kStart{seconds(1'800'000'000)};

// Records the due times it is told of; shared by every timer of a test.
class Log {
 public:
  void Add(TimePoint due) {
    std::lock_guard lock(mutex_);
    fired_.push_back((due - kStart) / seconds(1));
  }
  std::vector<int64_t> Fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> fired_;
};

class Recorder final : public Timed {
 public:
  explicit Recorder(Log& log) : log_(log) {}
  void OnDue(TimePoint due) override { log_.Add(due); }

 private:
  Log& log_;
};

class TimerServiceTest : public ::testing::Test {
 protected:
  ~TimerServiceTest() override {
    timers_.Stop();
    pool_->Stop();
  }

  // Arms one timer per second in [1, count], from `threads` threads at once,
  // each taking its share in a shuffled order.
  void ArmFromThreads(int count, int threads) {
    std::vector<std::thread> armers;
    for (int t = 0; t < threads; ++t) {
      armers.emplace_back([&, t] {
        std::vector<int> mine;
        for (int s = 1 + t; s <= count; s += threads) mine.push_back(s);
        std::shuffle(mine.begin(), mine.end(), std::mt19937(t));
        for (int s : mine) timers_.Arm(kStart + seconds(s), std::make_shared<Recorder>(log_));
      });
    }
    for (auto& armer : armers) armer.join();
  }

  void MoveTo(int64_t at) {
    clock_->Advance(kStart + seconds(at) - clock_->Now());
    ASSERT_TRUE(clock_->WaitIdle());
    ASSERT_TRUE(timers_.WaitIdle());
  }

  std::shared_ptr<store::cron::ManualClock> clock_ = std::make_shared<store::cron::ManualClock>(kStart);
  // One thread: firings run in the order they were handed over.
  std::shared_ptr<util::WorkerPool> pool_ = std::make_shared<util::WorkerPool>(1);
  TimerService timers_{clock_, pool_};
  Log log_;
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> range;
  for (int64_t i = from; i <= to; ++i) range.push_back(i);
  return range;
}

TEST_F(TimerServiceTest, TimersArmedFromManyThreadsFireOnceWhenDueInDueOrder) {
  constexpr int kTimers = 400;
  ArmFromThreads(kTimers, 4);
  EXPECT_EQ(timers_.Pending(), static_cast<size_t>(kTimers));

  MoveTo(kTimers / 2);
  EXPECT_EQ(log_.Fired(), Range(1, kTimers / 2)) << "a timer fired early, late, twice or out of order";
  EXPECT_EQ(timers_.Pending(), static_cast<size_t>(kTimers / 2));

  MoveTo(kTimers + 10);
  EXPECT_EQ(log_.Fired(), Range(1, kTimers));
  EXPECT_EQ(timers_.Pending(), 0u);
}

// Firings re-arm while other threads arm: what a supervision does.
class Rearming final : public Timed, public std::enable_shared_from_this<Rearming> {
 public:
  Rearming(TimerService& timers, Log& log, int times) : timers_(timers), log_(log), left_(times) {}
  void OnDue(TimePoint due) override {
    log_.Add(due);
    if (--left_ > 0) timers_.Arm(due + seconds(1), shared_from_this());
  }

 private:
  TimerService& timers_;
  Log& log_;
  int left_;  // touched by its own firings only, which never overlap
};

TEST_F(TimerServiceTest, TimersThatRearmInTheirFiringKeepTheirCadence) {
  timers_.Arm(kStart + seconds(1), std::make_shared<Rearming>(timers_, log_, 5));
  for (int64_t at = 1; at <= 10; ++at) MoveTo(at);
  EXPECT_EQ(log_.Fired(), Range(1, 5));
}

TEST_F(TimerServiceTest, NothingFiresOrArmsAfterStop) {
  ArmFromThreads(10, 2);
  MoveTo(3);
  timers_.Stop();
  EXPECT_EQ(timers_.Pending(), 0u);
  timers_.Arm(kStart + seconds(4), std::make_shared<Recorder>(log_));
  EXPECT_EQ(timers_.Pending(), 0u);
  clock_->Advance(seconds(20));
  pool_->Stop();  // lets anything handed over finish
  EXPECT_EQ(log_.Fired(), Range(1, 3));
}

// A timer of lane `lane` whose work waits until the test opens its gate.
class Blocking final : public Timed {
 public:
  Blocking(std::string lane, std::string name, std::mutex& mutex, std::condition_variable& changed, bool& open,
           std::vector<std::string>& started)
      : lane_(std::move(lane)), name_(std::move(name)), mutex_(mutex), changed_(changed), open_(open), started_(started) {}
  void OnDue(TimePoint) override {
    std::unique_lock lock(mutex_);
    started_.push_back(name_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || name_.starts_with("free"); });
  }
  std::string_view Lane() const override { return lane_; }

 private:
  std::string lane_, name_;
  std::mutex& mutex_;
  std::condition_variable& changed_;
  bool& open_;
  std::vector<std::string>& started_;
};

TEST(TimerServiceLaneTest, ALaneWhoseWorkHangsTakesItsShareOfTheThreadsAndNoMore) {
  auto clock = std::make_shared<store::cron::ManualClock>(kStart);
  auto pool = std::make_shared<util::WorkerPool>(4);
  TimerService timers(clock, pool, /*lane_share=*/2);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> started;
  auto timer = [&](const char* lane, const char* name) {
    timers.Arm(kStart + seconds(1), std::make_shared<Blocking>(lane, name, mutex, changed, open, started));
  };
  // Four hanging firings of the slow project, then two of another.
  for (const char* name : {"slow1", "slow2", "slow3", "slow4"}) timer("slow", name);
  timer("other", "free1");
  timer("other", "free2");
  clock->Advance(seconds(1));

  auto started_count = [&](size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= count; });
  };
  ASSERT_TRUE(started_count(4)) << "the other project's firings waited for the slow one's";
  // Two hanging, two waiting their turn in the lane, once the other
  // project's have ended.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (timers.Running() != 4 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(timers.Running(), 4u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count_if(started.begin(), started.end(), [](const std::string& s) { return s.starts_with("slow"); }),
              2)
        << "the slow project holds its share of the threads, no more";
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(started_count(6)) << "the lane's waiting timers run once its calls end";
  ASSERT_TRUE(timers.WaitIdle());
  timers.Stop();
  pool->Stop();
}

}  // namespace
}  // namespace computed::supervise
