// One data message through the handler, with every record already in the
// caches: a model of ten tags and five computed tags (three formulas, two
// JSON-logic rules) whose variables all arrive in the message, so no Redis
// read is made. The output goes to an in-process sink that only counts, so
// the figure is the handler's own CPU. The baseline is the JSON read of the
// same message into its record, which the intake does for every message.
// A returning output (the results of the five computed tags, which no
// computed tag reads) is measured against the same baseline.
// The records are served from a local redis-server started here.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "cache/caches.h"
#include "cache/redis_keys.h"
#include "json/fields.h"
#include "log/logger.h"
#include "pipeline/handler.h"
#include "store/redis/new_redis_db.h"
#include "support/servers.h"

namespace {

using namespace computed;

const std::string kProject = "64f1c2a9e4b0a1d2c3e4f000";
const std::string kModel = "64f1c2a9e4b0a1d2c3e4f501";
const std::string kDevice = "64f1c2a9e4b0a1d2c3e4f6a7";

std::string ModelText() {
  std::string tags;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) tags += ',';
    tags += R"({"id":"t)" + std::to_string(i) + R"(","type":"number","fixed":2})";
  }
  const std::string computed = R"([
    {"id":"f1","type":"compute","formulaLogic":"{{t0}} * {{t1}} / 10"},
    {"id":"f2","type":"compute","formulaLogic":"({{t2}} + {{t3}}) / 2"},
    {"id":"f3","type":"compute","formulaLogic":"{{t4}} - {{t5}} * 0.5"},
    {"id":"r1","type":"compute","logic":{"if":[{">":[{"var":"var.t6"},50]},1,0]}},
    {"id":"r2","type":"compute","logic":{"*":[{"+":[{"var":"var.t7"},{"var":"var.t8"}]},{"var":"var.t9"}]}}])";
  return R"({"id":")" + kModel + R"(","title":"Boiler","device":{"tags":[)" + tags + R"(]},"computed":{"tags":)" +
         computed + "}}";
}

const std::string kMessage = R"({"tableId":")" + kModel + R"(","tableDataId":")" + kDevice +
                             R"(","fields":{"t0":21.5,"t1":3.25,"t2":88,"t3":91.5,"t4":12.75,"t5":0.5,"t6":64.2,)"
                             R"("t7":1.5,"t8":2.5,"t9":7},"time":1700000000000})";

// The output of kMessage as it comes back.
const std::string kReturningOutput = R"({"tableId":")" + kModel + R"(","tableDataId":")" + kDevice +
                                     R"(","fields":{"f1":6.99,"f2":89.75,"f3":12.5,"r1":1,"r2":28},)"
                                     R"("time":1700000000000})";

// The broker stand-in: counts what would be sent.
class CountingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  util::Status Consume(const util::Context&, const std::vector<std::string>&, int, mq::MessageHandler) override {
    return util::Ok();
  }
  util::Status Publish(const util::Context&, const std::vector<std::string>&, std::string_view) override {
    published.fetch_add(1, std::memory_order_relaxed);
    return util::Ok();
  }
  util::Status UnSubscription(const util::Context&, const std::vector<std::string>&) override { return util::Ok(); }
  std::atomic<uint64_t> published{0};
};

struct Setup {
  testing::RedisServer server;
  std::shared_ptr<store::redis::Client> redis;
  std::function<void()> close_redis;
  std::shared_ptr<CountingMQ> mq = std::make_shared<CountingMQ>();
  std::unique_ptr<pipeline::Handler> handler;

  Setup() {
    auto made = store::redis::NewRedisDB("", {server.address()}, "", 4);
    if (!made) throw std::runtime_error(made.error().Text());
    redis = made->first;
    close_redis = made->second;
    const util::Context ctx = util::Context::Background();
    (void)redis->HSet(ctx, cache::RecordHashKey(kProject, cache::kModelHash),
                      store::redis::FieldValues{{kModel, ModelText()}});
    (void)redis->HSet(ctx, cache::RecordHashKey(kProject, kModel),
                      store::redis::FieldValues{{kDevice, R"({"id":")" + kDevice + R"(","name":"Boiler 1"})"}});
    handler = std::make_unique<pipeline::Handler>(
        pipeline::HandlerDeps{.mq = mq, .redis = redis, .caches = cache::NewCaches(redis, nullptr)});
  }
  ~Setup() {
    handler.reset();
    close_redis();
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

entity::DataMessage ReadMessage(const std::string& text = kMessage) {
  entity::DataMessage message;
  if (!json::Unmarshal(text, message)) throw std::runtime_error("unreadable message");
  return message;
}

void BM_JsonReadOfTheMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadMessage());
}
BENCHMARK(BM_JsonReadOfTheMessage);

void BM_HandleOverCachedRecords(benchmark::State& state) {
  Setup& setup = Shared();
  const entity::DataMessage message = ReadMessage();
  const uint64_t before = setup.mq->published.load();
  for (auto _ : state) setup.handler->Handle(kProject, kDevice, message);
  if (setup.mq->published.load() - before != static_cast<uint64_t>(state.iterations())) state.SkipWithError("an output was not sent");
}
BENCHMARK(BM_HandleOverCachedRecords);

void BM_HandleReturningOutput(benchmark::State& state) {
  Setup& setup = Shared();
  const entity::DataMessage message = ReadMessage(kReturningOutput);
  const uint64_t before = setup.mq->published.load();
  for (auto _ : state) setup.handler->Handle(kProject, kDevice, message);
  if (setup.mq->published.load() != before) state.SkipWithError("a returning output triggered an output");
}
BENCHMARK(BM_HandleReturningOutput);

}  // namespace

BENCHMARK_MAIN();
