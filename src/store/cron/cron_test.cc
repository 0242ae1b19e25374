/*
 * Drives the scheduler mostly with a hand-moved clock to check overlap, independence between jobs,
 * stopping and rejected specs, and once with the wall clock. The usual sequence is to advance,
 * wait until the scheduler is idle, then wait for the job itself, because idleness shows only that
 * due runs were dispatched, not that a worker has begun them. A blocked job must be released
 * before its Cron is destroyed, since the destructor joins the workers.
 */
#include "store/cron/cron.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace computed::store::cron {
namespace {

using std::chrono::seconds;

// A job that records how many runs began and how many overlapped, and that
// works until released.
class BlockingJob {
 public:
  void Run() {
    std::unique_lock lock(mutex_);
    ++started_;
    ++active_;
    max_active_ = std::max(max_active_, active_);
    changed_.notify_all();
    // Release raises released_ to the number of runs begun so far, so it frees those but not later
    // ones: after one release released_ is 1, and the second run, which makes started_ 2, blocks
    // again.
    changed_.wait(lock, [this] { return released_ >= started_; });
    --active_;
    ++finished_;
    changed_.notify_all();
  }
  // Lets the current run finish.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = started_;
    changed_.notify_all();
  }
  bool WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(5), [&] { return started_ >= count; });
  }
  bool WaitFinished(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(5), [&] { return finished_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int max_active() {
    std::lock_guard lock(mutex_);
    return max_active_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int finished_ = 0;
  int released_ = 0;
  int active_ = 0;
  int max_active_ = 0;
};

TimePoint Start() { return std::chrono::system_clock::from_time_t(1800000000); }  // a whole minute

TEST(CronTest, RunThatOutlastsItsPeriodSkipsTheNextRuns) {
  // The clock starts on an even minute, so both specs fall due 2, 4, 6, 8 and 10 minutes after it.
  for (const char* spec : {"0 0/2 * * * ?", "@every 2m"}) {
    auto clock = std::make_shared<ManualClock>(Start());
    BlockingJob job;
    {
      Cron cron(clock);
      ASSERT_TRUE(cron.AddFunc(spec, [&] { job.Run(); }).ok());
      cron.Start();
      ASSERT_TRUE(clock->WaitIdle());

      clock->Advance(std::chrono::minutes(2));
      ASSERT_TRUE(clock->WaitIdle());
      ASSERT_TRUE(job.WaitStarted(1)) << spec;

      // Three more periods pass while the first run still works.
      for (int i = 0; i < 3; ++i) {
        clock->Advance(std::chrono::minutes(2));
        ASSERT_TRUE(clock->WaitIdle());
      }
      // The activations at 4, 6 and 8 minutes found the running flag set and were dropped, not
      // queued for later.
      EXPECT_EQ(job.started(), 1) << spec;

      job.Release();
      ASSERT_TRUE(job.WaitFinished(1));
      clock->Advance(std::chrono::minutes(2));
      ASSERT_TRUE(clock->WaitIdle());
      ASSERT_TRUE(job.WaitStarted(2)) << spec;
      EXPECT_EQ(job.max_active(), 1) << spec;
      job.Release();
    }
    // Read after the destructor has joined the workers, so no further run can raise the count.
    EXPECT_EQ(job.started(), 2) << spec;
  }
}

TEST(CronTest, JobsDoNotHoldEachOtherUp) {
  auto clock = std::make_shared<ManualClock>(Start());
  BlockingJob slow;
  std::atomic<int> fast_runs{0};
  Cron cron(clock);
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] { slow.Run(); }).ok());
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] { ++fast_runs; }).ok());
  cron.Start();
  for (int i = 1; i <= 5; ++i) {
    clock->Advance(seconds(1));
    ASSERT_TRUE(clock->WaitIdle());
    for (int wait = 0; fast_runs < i && wait < 5000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fast_runs.load(), i);
  }
  // The slow job was due at all five steps, but its first run still occupies one of the four
  // default workers, leaving three for the fast job.
  EXPECT_EQ(slow.started(), 1);
  slow.Release();
}

TEST(CronTest, StopReturnsWithoutWaitingAndStartsNothingNew) {
  auto clock = std::make_shared<ManualClock>(Start());
  BlockingJob job;
  std::atomic<int> other_runs{0};
  auto cron = std::make_unique<Cron>(clock);
  ASSERT_TRUE(cron->AddFunc("* * * * * *", [&] { job.Run(); }).ok());
  // Due on even seconds; the clock starts at second 0 and reaches only 1 before Stop, so this job
  // has an activation pending but no run.
  auto other = cron->AddFunc("*/2 * * * * *", [&] { ++other_runs; });
  ASSERT_TRUE(other.ok());
  cron->Start();
  clock->Advance(seconds(1));
  ASSERT_TRUE(clock->WaitIdle());
  ASSERT_TRUE(job.WaitStarted(1));
  EXPECT_TRUE(cron->NextRun(*other).has_value());

  cron->Stop();  // returns although the run still works
  // Moves from second 1 to 11, past the other job's activations at 2, 4, 6, 8 and 10, with no
  // scheduling thread left to see them.
  clock->Advance(seconds(10));
  EXPECT_EQ(other_runs.load(), 0);
  EXPECT_EQ(job.started(), 1);

  // Destruction waits for the workers, which finish whatever was handed to
  // them: a run dispatched after Stop would have happened by now.
  job.Release();
  ASSERT_TRUE(job.WaitFinished(1));
  cron.reset();
  EXPECT_EQ(other_runs.load(), 0);
  EXPECT_EQ(job.started(), 1);
}

TEST(CronTest, BadScheduleIsAnErrorAndAddsNothing) {
  auto clock = std::make_shared<ManualClock>(Start());
  // One worker runs the dispatched runs in order, so once the good job has
  // run, any run dispatched before it in the same pass has run too.
  Cron cron(clock, /*workers=*/1);
  std::mutex mutex;
  std::condition_variable ran;
  int bad_runs = 0, good_runs = 0;
  auto count = [&](int& runs) {
    return [&] {
      std::lock_guard lock(mutex);
      ++runs;
      ran.notify_all();
    };
  };
  auto bad_fields = cron.AddFunc("0 0/2 * * *", count(bad_runs));
  ASSERT_FALSE(bad_fields.ok());
  EXPECT_EQ(bad_fields.error().Text(), "expected exactly 6 fields, found 5: 0 0/2 * * *");
  EXPECT_FALSE(cron.AddFunc("@every soon", count(bad_runs)).ok());
  auto good = cron.AddFunc("* * * * * ?", count(good_runs));
  ASSERT_TRUE(good.ok());
  cron.Start();
  EXPECT_EQ(cron.NextRun(*good), Start() + seconds(1));

  clock->Advance(std::chrono::minutes(2));  // at the two-minute mark the bad schedule would be due too
  ASSERT_TRUE(clock->WaitIdle());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ran.wait_for(lock, seconds(5), [&] { return good_runs >= 1; }));
  // The jump spans 120 activations, but a pass queues a job at most once and counts its next
  // activation from the present time.
  EXPECT_EQ(good_runs, 1);
  EXPECT_EQ(bad_runs, 0);
}

TEST(CronTest, InitCronRunsJobsOnTheWallClock) {
  auto scheduler = InitCron();
  ASSERT_TRUE(scheduler.ok());
  auto& [cron, stop] = *scheduler;
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  ASSERT_TRUE(cron->AddFunc("@every 1s", [&] {
                    std::lock_guard lock(mutex);
                    ++runs;
                    ran.notify_all();
                  }).ok());
  std::unique_lock lock(mutex);
  // The first activation is at most a second away, since the interval is added to the present time
  // rounded down to a whole second; the rest of the five seconds is slack.
  EXPECT_TRUE(ran.wait_for(lock, seconds(5), [&] { return runs >= 1; }));
  lock.unlock();
  stop();
}

}  // namespace
}  // namespace computed::store::cron
