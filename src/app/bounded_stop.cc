#include "app/bounded_stop.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "log/logger.h"

namespace computed::app {

Cleanup BoundedCleanup(Cleanup cleanup, std::chrono::milliseconds bound, std::function<std::string()> unfinished) {
  return [cleanup = std::move(cleanup), bound, unfinished = std::move(unfinished)] {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([cleanup, done] {
      if (cleanup) cleanup();
      done->set_value();
    });
    if (finished.wait_for(bound) == std::future_status::ready) {
      worker.join();
      return;
    }
    // The threads still working hold calls that a backend does not answer;
    // waiting for them could take minutes, and an orchestrator would kill
    // the process anyway.
    worker.detach();
    log::Warnf("stop did not finish within %d ms: %s; exiting without them",
               static_cast<int64_t>(bound.count()), unfinished ? unfinished() : std::string("unknown work"));
    log::Infof("服务退出");
    std::_Exit(0);
  };
}

}  // namespace computed::app
