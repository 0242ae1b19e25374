#include "app/run.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/logger.h"

namespace computed::app {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal";
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-write (broker, Redis, a platform service) must
  // give the writer an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

util::Error Run(const util::Context& ctx, const std::function<util::Result<Cleanup>()>& startup) {
  BlockStopSignals();
  auto cleanup = startup();
  if (!cleanup.ok()) return cleanup.error();

  sigset_t set = StopSignals();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    log::WithContext(ctx).Infof("接收到信号[%s]", SignalName(signal));
    if (signal != SIGHUP) break;
  }
  if (*cleanup) (*cleanup)();
  log::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(0);
}

}  // namespace computed::app
