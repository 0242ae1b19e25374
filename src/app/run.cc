#include "app/run.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/systemd_notifier.h"
#include "config/standard_log.h"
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

// Waits for the next stop signal, at most `timeout` when one is given, and
// logs it. True for a signal that stops the service (hang-up never does).
bool TakeStopSignal(const util::Context& ctx, const sigset_t& set, const timespec* timeout) {
  int signal = -1;
  if (timeout != nullptr) {
    signal = sigtimedwait(&set, nullptr, timeout);
  } else if (sigwait(&set, &signal) != 0) {
    signal = -1;
  }
  if (signal <= 0) return false;
  log::WithContext(ctx).Infof("接收到信号[%s]", SignalName(signal));
  return signal != SIGHUP;
}

[[noreturn]] void Stop(const util::Context& ctx, const Cleanup& cleanup) {
  // First, so that the service manager takes what follows for a stop, not
  // for a hang, and expects no more pings.
  WarnIfFailed(ProcessNotifier().Stopping());
  WarnIfFailed(ProcessNotifier().Status("stopping"));
  if (cleanup) cleanup();
  log::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(0);
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-write (broker, Redis, a platform service) must
  // give the writer an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

util::Error Run(const util::Context& ctx, const Startup& startup) {
  BlockStopSignals();
  const sigset_t set = StopSignals();

  // Start-up may wait on backends for many seconds; this thread stays free
  // to take a stop signal meanwhile. The start-up thread inherits the mask.
  auto [startup_ctx, cancel_startup] = ctx.WithCancel();
  std::promise<util::Result<Cleanup>> promise;
  auto started = promise.get_future();
  std::thread startup_thread([&promise, &startup, startup_ctx = startup_ctx] {
    promise.set_value(startup(startup_ctx));
  });
  bool stopping = false;
  constexpr timespec kTick{0, 100'000'000};
  while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (TakeStopSignal(ctx, set, &kTick)) {
      stopping = true;
      cancel_startup();
      break;
    }
  }
  startup_thread.join();
  auto cleanup = started.get();
  if (stopping) Stop(ctx, cleanup.ok() ? *cleanup : Cleanup());
  if (!cleanup.ok()) return cleanup.error();

  while (!TakeStopSignal(ctx, set, nullptr)) {
  }
  Stop(ctx, *cleanup);
}

void ReportStartupFailure(const util::Context& ctx, const util::Error& error) {
  WarnIfFailed(ProcessNotifier().Status("start-up failed: " + error.Text()));
  log::Logger& logger = log::Default();
  log::WithContext(ctx).Errorf("%s", error);
  // Whatever the configured level and output, an operator must learn why
  // the service did not start.
  if (!logger.Enabled(log::Level::kError) || logger.Output() != log::StderrSink()) {
    config::StandardLog(error.Text());
  }
}

}  // namespace computed::app
