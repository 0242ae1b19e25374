// The test programs' main: GoogleTest's runner, plus a watchdog that prints
// the stack of every thread when a test, or the program's exit, takes far
// longer than any of ours should. The runner's own time-out then ends the
// program; the stacks left in its output say where it hung.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Longer than the slowest test takes on a loaded machine, shorter than the
// runner's time-out, so the stacks are printed before the runner kills us.
// COMPUTED_TEST_HANG_SECONDS overrides it.
std::chrono::seconds HangLimit() {
  if (const char* value = std::getenv("COMPUTED_TEST_HANG_SECONDS")) {
    if (long seconds = std::strtol(value, nullptr, 10); seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(200);
}

// Prints every thread's stack with gdb, attached to this process.
void PrintStacks() {
  std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "[watchdog] gdb could not be started; no stacks\n");
    return;
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// Watches one thing at a time, a test or the program's exit, and prints the
// stacks once when it runs past its deadline. Never deleted: its thread runs
// on into the exit handlers, after GoogleTest has destroyed its listeners.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {
    std::thread([this] { Watch(); }).detach();
  }

  // Starts watching `what`; an empty `what` stops watching.
  void Arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    deadline_ = Clock::now() + limit_;
    changed_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (what_.empty()) {
        changed_.wait(lock);
      } else if (Clock::now() < deadline_) {
        changed_.wait_until(lock, deadline_);
      } else {
        std::string what = std::exchange(what_, "");
        lock.unlock();
        std::fprintf(stderr, "[watchdog] %s has run for %lld s; the stacks of every thread follow\n", what.c_str(),
                     static_cast<long long>(limit_.count()));
        PrintStacks();
        lock.lock();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string what_;
  Clock::time_point deadline_;
};

class WatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(Watchdog& watchdog) : watchdog_(watchdog) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    watchdog_.Arm(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.Arm(""); }
  // Exit handlers, the leak check among them, run after this.
  void OnTestProgramEnd(const ::testing::UnitTest&) override { watchdog_.Arm("the program's exit"); }

 private:
  Watchdog& watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lets the debugger, our child, attach where ptrace is limited to
  // ancestors.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  auto* watchdog = new Watchdog(HangLimit());
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(*watchdog));
  return RUN_ALL_TESTS();
}
