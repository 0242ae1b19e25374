// The test programs' main: GoogleTest's runner, plus a watchdog that prints
// the stack of every thread when a test, or the program's exit, takes far
// longer than any of ours should. The runner's own time-out then ends the
// program; the stacks left in its output say where it hung.
//
// The watchdog is a child process, not a thread: a thread of ours would be
// in every death test's fork, where the leak checker reports it as a thread
// it could not suspend.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Longer than the slowest test takes on a loaded machine, shorter than the
// runner's time-out, so the stacks are printed before the runner ends us.
// COMPUTED_TEST_HANG_SECONDS overrides it.
std::chrono::seconds HangLimit() {
  if (const char* value = std::getenv("COMPUTED_TEST_HANG_SECONDS")) {
    if (long seconds = std::strtol(value, nullptr, 10); seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(200);
}

// Prints every thread's stack of process `pid` with gdb.
void PrintStacks(pid_t pid) {
  std::string target = std::to_string(pid);
  const char* argv[] = {"gdb", "-p", target.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "[watchdog] gdb could not be started; no stacks\n");
    return;
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// The watchdog's loop: each line read names what now runs (empty: nothing);
// when one runs past `limit`, its stacks are printed once. Ends when the
// test program's end of the connection closes, as the program ends or is
// ended.
[[noreturn]] void Watch(int input, pid_t program, std::chrono::seconds limit) {
  std::string what, pending;
  Clock::time_point deadline;
  while (true) {
    int wait_ms = -1;
    if (!what.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<int64_t>(left, 0));
    }
    pollfd ready{input, POLLIN, 0};
    int n = poll(&ready, 1, wait_ms);
    if (n < 0) continue;  // interrupted
    if (n == 0) {
      std::fprintf(stderr, "[watchdog] %s has run for %lld s; the stacks of every thread follow\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      PrintStacks(program);
      what.clear();
      continue;
    }
    char buffer[512];
    ssize_t got = read(input, buffer, sizeof buffer);
    if (got <= 0) _exit(0);
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      what = pending.substr(0, end);
      deadline = Clock::now() + limit;
    }
  }
}

// Tells the watchdog what runs.
class WatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(int output) : output_(output) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    Tell(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { Tell(""); }
  // Exit handlers, the leak check among them, run after this.
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Tell("the program's exit"); }

 private:
  void Tell(const std::string& what) {
    std::string line = what + "\n";
    // Never a SIGPIPE: a watchdog that is gone must not end the tests.
    (void)!send(output_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  int output_;
};

// Starts the watchdog; gives our end of the connection to tell it through,
// or -1. Programs the tests start do not inherit it.
int StartWatchdog() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  pid_t program = getpid();
  // The debugger, the watchdog's child, may attach to us where ptrace is
  // limited to a process's ancestors.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t watchdog = fork();  // before any thread of ours exists
  if (watchdog == 0) {
    close(ends[1]);
    Watch(ends[0], program, HangLimit());
  }
  close(ends[0]);
  if (watchdog < 0) {
    close(ends[1]);
    return -1;
  }
  return ends[1];
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (int output = StartWatchdog(); output >= 0) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(output));
  }
  return RUN_ALL_TESTS();
}
