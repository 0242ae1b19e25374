/*
 * Runs the work on a detached thread while the caller polls for its result or the context's end.
 * Both threads share ownership of the outcome, so it lives until the later of them lets go.
 */
#include "util/abandonable.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace computed::util {
namespace {

// How often the wait looks at the context, which has no way to notify.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Status> status;
};

}  // namespace

Status RunAbandonable(const Context& ctx, std::function<Status()> work) {
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, work = std::move(work)] {
    // Runs without the lock, so the caller can keep looking at the context meanwhile.
    Status status = work();
    std::lock_guard lock(outcome->mutex);
    outcome->status = std::move(status);
    outcome->done.notify_all();
  }).detach();

  std::unique_lock lock(outcome->mutex);
  while (!outcome->status) {
    // Reached only without a result, so a finished work's status wins over an ended context.
    if (auto error = ctx.Err()) return *error;
    outcome->done.wait_for(lock, kPollInterval);
  }
  return *outcome->status;
}

}  // namespace computed::util
