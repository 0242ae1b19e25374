// libFuzzer target for the data intake and the message handler: an arbitrary
// topic and payload go through the delivery function of `Computed` (topic
// check, decoding into a data message, the drops) and, when accepted, through
// the whole handler (device and model from the caches, tag resolution, the
// computed tags' selection, inputs, evaluation, rounding and output), with
// the records taken from the input. What the handler publishes is delivered
// again, as the broker would, for a few rounds.
//
// The input is made of sections separated by NUL bytes:
//   topic \0 payload \0 model record \0 device record \0 latest values
// The model and device records are stored as the shared Redis holds them
// (under the topic's project, model and device); the latest values are a JSON
// object of tag ID -> stored record ({"value": ..., "time": ...}). The stores
// are in memory and the platform is never reached; scripts are not run here
// (their engine has a fuzz target of its own, fuzz/script), so a script tag
// fails like one whose script throws.
//
// Beside the sanitizers' checks, every published message must be a data
// message with all ten keys, non-empty fields and the topic's device.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "cache/caches.h"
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
#include "support/loopback_mq.h"
#include "support/memory_redis.h"
#include "support/no_platform.h"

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
  std::shared_ptr<fuzz::LoopbackMQ> broker = std::make_shared<fuzz::LoopbackMQ>();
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

// Puts the records and latest values of the input where the caches and the
// handler read them.
void Store(fuzz::MemoryRedis& redis, const std::vector<std::string>& topic, const std::vector<std::string_view>& in) {
  if (topic.size() != 4) return;
  const std::string& project = topic[1];
  const std::string& model = topic[2];
  const std::string& device = topic[3];
  if (in.size() > 2) redis.PutField(project + ":table", model, std::string(in[2]));
  if (in.size() > 3) redis.PutField(project + ":" + model, device, std::string(in[3]));
  if (in.size() <= 4) return;
  auto latest = json::Parse(in[4]);
  if (!latest || !latest->is_object()) return;
  for (const auto& [tag, record] : latest->as_object()) {
    std::string text;
    if (!json::AppendValue(text, record)) continue;
    redis.PutField(pipeline::DeviceValuesKey(project, model, device), tag, text);
    redis.PutField(pipeline::ModelValuesKey(project, model), pipeline::ModelValuesField(device, tag), text);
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
void CheckOutput(const fuzz::LoopbackMQ::Message& output) {
  auto parts = mq::mqtt::SplitTopic(output.topic, 4);
  auto parsed = json::Parse(output.payload);
  if (parts.size() != 4 || !parsed || !parsed->is_object() || parsed->as_object().size() != 10) std::abort();
  entity::DataMessage message;
  if (!json::Unmarshal(output.payload, message)) std::abort();
  if (!message.Fields || message.Fields->empty()) std::abort();
  if (!message.DataID.is_string() || message.DataID.as_string() != AsWritten(parts[3])) std::abort();
  if (message.TableID != AsWritten(parts[2])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line is formatted (debug included) and thrown away.
  log::Default().SetOutput(std::make_shared<spdlog::sinks::null_sink_mt>());
  log::Default().SetLevel(static_cast<int64_t>(log::Level::kDebug));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto in = Sections(std::string_view(reinterpret_cast<const char*>(bytes), size), 5);

  auto redis = std::make_shared<fuzz::MemoryRedis>();
  Store(*redis, mq::mqtt::SplitTopic(in[0], 4), in);
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(std::chrono::seconds(1'767'225'600)));
  Service& service = TheService();
  service.handler->Set(std::make_shared<pipeline::Handler>(pipeline::HandlerDeps{
      .mq = service.broker,
      .redis = redis,
      .caches = cache::NewCaches(redis, std::make_shared<fuzz::NoPlatform>(), clock),
      .hooks = nullptr,
      .clock = clock}));

  std::vector<fuzz::LoopbackMQ::Message> pending{{std::string(in[0]), in.size() > 1 ? std::string(in[1]) : ""}};
  for (int round = 0; round < kRounds && !pending.empty(); ++round) {
    for (const auto& message : pending) service.broker->Deliver(message);
    WaitForHandlers();
    pending = service.broker->TakePublished();
    for (const auto& output : pending) CheckOutput(output);
  }
  return 0;
}
