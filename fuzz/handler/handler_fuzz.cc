// libFuzzer target for the data intake, the message handler and the
// supervision of tags: an arbitrary topic and payload go through the delivery
// function of `Computed` (topic check, decoding into a data message, the
// drops) and, when accepted, through the whole handler (device and model from
// the caches, tag resolution, the warning hooks, the computed tags'
// selection, inputs, evaluation, rounding and output), with the records taken
// from the input. What the handler publishes is delivered again, as the
// broker would, for a few rounds.
//
// The input is made of sections separated by NUL bytes:
//   topic \0 payload \0 model record \0 device record \0 latest values
//         \0 warning rules \0 project hashes
// The model and device records are stored as the shared Redis holds them
// (under the topic's project, model and device); the latest values are a JSON
// object of tag ID -> stored record ({"value": ..., "time": ...}); the
// project hashes are a JSON object of hash name -> field -> record (a text
// stored as it stands), stored under "<project>:<hash name>", such as the
// project's settings ("setting") or its departments ("dept"). The
// warning rules are what the rule service answers (fuzz/support/
// rule_service.h; an empty list when the section is absent). The stores are
// in memory and the platform is otherwise never reached; scripts are not run
// here (their engine has a fuzz target of its own, fuzz/script), so a script
// tag fails like one whose script throws.
//
// The handler's warning hooks are the supervision service (`Task`), made
// afresh for each input on the input's clock, a ManualClock. After each
// round the clock is moved on in steps (a second, a minute, an hour, a day;
// after the rounds a year and a hundred years more) while timers are armed,
// and the timer service is let run until idle each time, so that the
// no-data and same-value firings run: the records read again, the warning
// built and published. The sweep of silent devices is not reached from here.
//
// Beside the sanitizers' checks:
// - every published data message has all ten keys, non-empty fields and the
//   topic's device;
// - every published warning is a JSON object of twenty keys on
//   warningStorage/<project>/... or, when it asks for an alert, right after
//   its stored twin on warning/<project>/..., with a rule id that names its
//   kind;
// - every running supervision has a period in (0, 100 years];
// - once the input's service is stopped and dropped, no supervision is left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "cache/caches.h"
#include "cache/redis_keys.h"
#include "entity/data_message.h"
#include "expr/script/script.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "mq/mqtt/topic.h"
#include "pipeline/computed.h"
#include "pipeline/handler.h"
#include "pipeline/inputs.h"
#include "store/cron/clock.h"
#include "supervise/rule_cache.h"
#include "supervise/task.h"
#include "supervise/warning_hooks.h"
#include "support/loopback_mq.h"
#include "support/memory_redis.h"
#include "support/rule_service.h"

namespace computed::expr::script {

// The engine is left out of this target (see above).
util::Result<json::Value> Run(std::string_view, const std::vector<json::Value>&) {
  return util::Error("scripts are not run by this fuzz target");
}

}  // namespace computed::expr::script

namespace {

using namespace computed;

// The input, then two returns of our own output.
constexpr int kRounds = 3;
constexpr int64_t kHandlerSlots = 2;
constexpr size_t kSections = 7;

// The longest period a supervision may run with (100 years of 366 days): its
// timer's time points count nanoseconds, which end in 2262.
constexpr int64_t kMaxPeriodSeconds = int64_t{100} * 366 * 24 * 3600;
constexpr std::chrono::hours kDay{24};
// The clock's moves after each round and, added, after the rounds. All of
// them together stay far enough from 2262 that a period of 100 years can
// still start at the end.
constexpr std::chrono::seconds kRoundSteps[] = {std::chrono::seconds(1), std::chrono::minutes(1),
                                                std::chrono::hours(1), kDay};
constexpr std::chrono::seconds kLastSteps[] = {366 * kDay, 100 * 366 * kDay + kDay};

// The handler of the current input, behind the one service that lives for
// the whole run: a service per input would start its pool's threads for
// every input, which costs more than the input itself.
class CurrentHandler final : public pipeline::MessageHandler {
 public:
  void Set(std::shared_ptr<pipeline::Handler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void Handle(const std::string& project_id, const std::string& device_id, entity::DataMessage message) override {
    std::shared_ptr<pipeline::Handler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    handler->Handle(project_id, device_id, std::move(message));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<pipeline::Handler> handler_;
};

struct Service {
  std::shared_ptr<testing::LoopbackMQ> broker = std::make_shared<testing::LoopbackMQ>();
  std::shared_ptr<CurrentHandler> handler = std::make_shared<CurrentHandler>();
  std::shared_ptr<pipeline::Computed> computed;
};

Service& TheService() {
  static Service* service = [] {
    auto* made = new Service;
    auto computed = pipeline::NewComputed(made->broker, made->handler, kHandlerSlots);
    if (!computed) std::abort();
    made->computed = std::move(*computed);
    return made;
  }();
  return *service;
}

// Until the handler tasks of the accepted deliveries have returned: the
// service counts a task in flight from its delivery path to the task's end.
void WaitForHandlers() {
  while (metrics::Service().handlers_in_flight.Value() != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  std::atomic_thread_fence(std::memory_order_acquire);
}

std::vector<std::string_view> Sections(std::string_view input, size_t count) {
  std::vector<std::string_view> sections;
  while (sections.size() + 1 < count) {
    size_t end = input.find('\0');
    if (end == std::string_view::npos) break;
    sections.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  sections.push_back(input);
  return sections;
}

// Puts the records, latest values and project hashes of the input where the
// caches and the handler read them.
void Store(testing::MemoryRedis& redis, const std::vector<std::string>& topic, const std::vector<std::string_view>& in) {
  if (topic.size() != 4) return;
  const std::string& project = topic[1];
  const std::string& model = topic[2];
  const std::string& device = topic[3];
  if (in.size() > 2) redis.PutField(cache::RecordHashKey(project, cache::kModelHash), model, std::string(in[2]));
  if (in.size() > 3) redis.PutField(cache::RecordHashKey(project, model), device, std::string(in[3]));
  auto latest = in.size() > 4 ? json::Parse(in[4]) : util::Result<json::Value>(util::Error("absent"));
  if (latest && latest->is_object()) {
    for (const auto& [tag, record] : latest->as_object()) {
      std::string text;
      if (!json::AppendValue(text, record)) continue;
      redis.PutField(cache::DeviceValuesKey(project, model, device), tag, text);
      redis.PutField(cache::ModelValuesKey(project, model), cache::ModelValuesField(device, tag), text);
    }
  }
  auto hashes = in.size() > 6 ? json::Parse(in[6]) : util::Result<json::Value>(util::Error("absent"));
  if (!hashes || !hashes->is_object()) return;
  for (const auto& [name, fields] : hashes->as_object()) {
    if (!fields.is_object()) continue;
    for (const auto& [field, record] : fields.as_object()) {
      // A text is stored as it stands, so that records which are no JSON
      // can be given too.
      std::string text;
      if (record.is_string()) {
        text = record.as_string();
      } else if (!json::AppendValue(text, record)) {
        continue;
      }
      redis.PutField(cache::RecordHashKey(project, name), field, std::move(text));
    }
  }
}

// `text` as it reads back from JSON: the writer replaces bytes that are not
// UTF-8, as JSON cannot carry them.
std::string AsWritten(const std::string& text) {
  auto written = json::Marshal(json::Value(text));
  auto read = written ? json::Parse(*written) : util::Result<json::Value>(util::Error("not written"));
  if (!read || !read->is_string()) std::abort();
  return read->as_string();
}

// A published message is a whole data message about the topic's model and
// device.
void CheckOutput(const testing::LoopbackMQ::Message& output) {
  auto parts = mq::mqtt::SplitTopic(output.topic, 4);
  auto parsed = json::Parse(output.payload);
  if (parts.size() != 4 || !parsed || !parsed->is_object() || parsed->as_object().size() != 10) std::abort();
  entity::DataMessage message;
  if (!json::Unmarshal(output.payload, message)) std::abort();
  if (!message.Fields || message.Fields->empty()) std::abort();
  if (!message.DataID.is_string() || message.DataID.as_string() != AsWritten(parts[3])) std::abort();
  if (message.TableID != AsWritten(parts[2])) std::abort();
}

bool IsWarning(const testing::LoopbackMQ::Message& message) {
  return message.topic.starts_with("warningStorage/") || message.topic.starts_with("warning/");
}

// A published warning: one of the project's, stored first and, when it asks
// for an alert, sent again as it was stored on the alert topic.
// `previous` is the message published just before it, if any.
void CheckWarning(const testing::LoopbackMQ::Message& warning, const testing::LoopbackMQ::Message* previous,
                  const std::string& project) {
  auto parts = mq::mqtt::SplitTopic(warning.topic, 4);
  auto parsed = json::Parse(warning.payload);
  if (parts.size() != 4 || parts[1] != project || !parsed || !parsed->is_object()) std::abort();
  if (parsed->as_object().size() != 20) std::abort();
  const json::Value* rule_id = parsed->Find("ruleid");
  if (!rule_id || !rule_id->is_string()) std::abort();
  if (!rule_id->as_string().ends_with(":timeout") && !rule_id->as_string().ends_with(":sameValue")) std::abort();
  const json::Value* alert = parsed->Find("alert");
  if (!alert || !alert->is_bool()) std::abort();
  if (parts[0] == "warningStorage") return;
  if (parts[0] != "warning" || !alert->as_bool() || !previous) std::abort();
  if (previous->payload != warning.payload || previous->topic != "warningStorage" + warning.topic.substr(7)) {
    std::abort();
  }
}

// The warning hooks of the service, which keep the keys of the supervisions
// they may have started, to look at them afterwards.
class WatchedHooks final : public pipeline::WarningHooks {
 public:
  explicit WatchedHooks(std::shared_ptr<supervise::Task> task) : task_(task), hooks_(std::move(task)) {}

  void OnResolvedTags(const util::Context& ctx, const pipeline::ResolvedTags& tags) override {
    hooks_.OnResolvedTags(ctx, tags);
    std::lock_guard lock(mutex_);
    for (const auto& [id, tag] : tags.tags) {
      keys_.insert(supervise::SupervisionKey(tags.project_id, {tags.model, tags.device, tag}));
    }
  }

  // While no handler runs and no timer fires: every supervision started
  // has a period a timer can hold. Adds them to `seen`.
  void CheckPeriods(std::vector<std::weak_ptr<supervise::Supervision>>& seen) {
    std::lock_guard lock(mutex_);
    for (const std::string& key : keys_) {
      for (auto kind : {supervise::Kind::kNoData, supervise::Kind::kSameValue}) {
        auto running = task_->supervisor().Find(kind, key);
        if (!running) continue;
        if (running->period_seconds <= 0 || running->period_seconds > kMaxPeriodSeconds) std::abort();
        seen.push_back(running);
      }
    }
  }

 private:
  std::shared_ptr<supervise::Task> task_;
  supervise::TaskWarningHooks hooks_;
  std::mutex mutex_;
  std::set<std::string> keys_;
};

// A timer that does nothing: arming it for the present wakes the timer
// thread at once, instead of at its next look at the clock.
class Wake final : public supervise::Timed {
 public:
  void OnDue(supervise::TimePoint) override {}
};

// Moves the clock on by `steps` while timers are armed, each time until
// every firing that came due has run.
void DriveTimers(supervise::TimerService& timers, store::cron::ManualClock& clock,
                 std::span<const std::chrono::seconds> steps) {
  static const auto wake = std::make_shared<Wake>();
  for (auto step : steps) {
    if (timers.Pending() == 0) return;
    clock.Advance(step);
    timers.Arm(clock.Now(), wake);
    if (!timers.WaitIdle()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line is formatted (debug included) and thrown away.
  log::Default().SetOutput(std::make_shared<spdlog::sinks::null_sink_mt>());
  log::Default().SetLevel(static_cast<int64_t>(log::Level::kDebug));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto in = Sections(std::string_view(reinterpret_cast<const char*>(bytes), size), kSections);
  const auto topic = mq::mqtt::SplitTopic(in[0], 4);

  auto redis = std::make_shared<testing::MemoryRedis>();
  Store(*redis, topic, in);
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(std::chrono::seconds(1'767'225'600)));
  auto platform =
      std::make_shared<fuzz::RuleService>(in.size() > 5 ? std::optional<std::string>(in[5]) : std::nullopt);
  auto caches = cache::NewCaches(redis, platform, clock);
  Service& service = TheService();
  auto task = std::make_shared<supervise::Task>(supervise::TaskDeps{
      .caches = caches,
      .rules = std::make_shared<supervise::RuleCache>(platform, clock),
      .mq = service.broker,
      .api = nullptr,  // the sweep is not run
      .redis = redis,
      .clock = clock,
      .wall_clock = clock,
      .workers = 1});
  auto hooks = std::make_shared<WatchedHooks>(task);
  service.handler->Set(std::make_shared<pipeline::Handler>(
      pipeline::HandlerDeps{.mq = service.broker, .redis = redis, .caches = caches, .hooks = hooks, .clock = clock}));

  // Checks what was published since the last call and returns the data
  // messages, to be delivered again.
  const std::string project = topic.size() == 4 ? topic[1] : "";
  auto take_published = [&] {
    auto published = service.broker->TakePublished();
    std::vector<testing::LoopbackMQ::Message> data;
    for (size_t i = 0; i < published.size(); ++i) {
      if (IsWarning(published[i])) {
        CheckWarning(published[i], i > 0 ? &published[i - 1] : nullptr, project);
      } else {
        CheckOutput(published[i]);
        data.push_back(published[i]);  // a copy: the next warning may look back at it
      }
    }
    return data;
  };

  std::vector<std::weak_ptr<supervise::Supervision>> seen;
  std::vector<testing::LoopbackMQ::Message> pending{{std::string(in[0]), in.size() > 1 ? std::string(in[1]) : ""}};
  for (int round = 0; round < kRounds && !pending.empty(); ++round) {
    for (const auto& message : pending) service.broker->Deliver(message);
    WaitForHandlers();
    hooks->CheckPeriods(seen);
    DriveTimers(task->timers(), *clock, kRoundSteps);
    hooks->CheckPeriods(seen);
    pending = take_published();
  }
  DriveTimers(task->timers(), *clock, kLastSteps);
  hooks->CheckPeriods(seen);
  take_published();

  // The service of this input ends; nothing of its supervision may stay.
  task->Stop();
  service.handler->Set(nullptr);
  hooks.reset();
  task.reset();
  for (const auto& supervision : seen) {
    if (!supervision.expired()) std::abort();
  }
  return 0;
}
