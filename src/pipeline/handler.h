#pragma once

// The handler of one data message: resolves the device's tags, evaluates the
// computed tags the message concerns and publishes their results.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cache/caches.h"
#include "entity/data_message.h"
#include "log/log_throttle.h"
#include "mq/mq.h"
#include "pipeline/compiled_tags.h"
#include "pipeline/loop_guard.h"
#include "pipeline/message_handler.h"
#include "pipeline/warning_hooks.h"
#include "store/cron/clock.h"
#include "store/redis/client.h"

namespace computed::pipeline {

// The shared collaborators of the handler.
struct HandlerDeps {
  std::shared_ptr<mq::MQ> mq;                     // where results are published
  std::shared_ptr<store::redis::Client> redis;    // the latest values of other tags
  cache::Caches caches;                           // records, tag definitions and latest values
  std::shared_ptr<WarningHooks> hooks;            // null: no warning supervision
  std::shared_ptr<store::cron::Clock> clock;      // the wall clock; null: the system clock
  LoopGuardSettings loop_guard;                   // computed tags that feed on their own results
  std::chrono::milliseconds call_timeout{std::chrono::seconds(60)};  // bounds every backend call of one message
  expr::formula::Options formula;  // the work budget and length of formulas
  // The lines that may come with every field or tag of every message are
  // written once per period of this per format and project; null: a
  // throttle of log::kRepeatPeriod on the monotonic clock.
  std::shared_ptr<log::LogThrottle> repeats;
  // A not-found device, model or tag is logged once per this period (and
  // key); zero or less: every time. On `steady_clock` (null: the monotonic
  // clock), so that setting the system time holds no line back.
  std::chrono::nanoseconds not_found_log_period{cache::kNotFoundLifetime};
  std::shared_ptr<store::cron::Clock> steady_clock;
};

struct CallState;
struct Computation;

class Handler final : public MessageHandler {
 public:
  explicit Handler(HandlerDeps deps);
  ~Handler() override;

  void Handle(const std::string& project_id, const std::string& device_id, entity::DataMessage message) override;

 private:
  void Run(const std::string& project_id, const std::string& device_id, entity::DataMessage& message);
  // Device and model, tag resolution, the warning hooks and the latest
  // values; false when the call ends here.
  bool Prepare(CallState& call);
  // Evaluates one computed tag, adding its result to the computation.
  void EvaluateTag(CallState& call, Computation& computation, const CompiledTag& tag);
  // The path of a computed tag triggered by a computed tag's field, taken
  // from the returning output that carries it; none when the tag would feed
  // on its own result (counted and logged).
  std::optional<TriggerPath> TakePath(CallState& call, Computation& computation, const std::string& trigger,
                                      const std::string& tag_id);
  // Sends the results, recording their paths first when a computed tag
  // reads them.
  void Publish(CallState& call, Computation& computation);

  HandlerDeps deps_;
  std::unique_ptr<LoopGuard> loop_guard_;
  std::unique_ptr<log::LogThrottle> not_found_logged_;  // null: every line is written
  CompiledTagCache compiled_;
};

}  // namespace computed::pipeline
