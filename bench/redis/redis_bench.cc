// Pipelines of GETs through the Redis handle next to the same pipelines
// written directly on hiredis, against one local redis-server started here.
// Both read every value out of the replies.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/redis/new_redis_db.h"
#include "support/servers.h"

namespace {

using computed::store::redis::Client;
using computed::store::redis::NewRedisDB;

// The largest pipeline registered below. Both benchmarks index keys by position without a bounds
// check, so an Arg above this would read past the vector.
constexpr int kMaxKeys = 20;

// The server is declared first, so it starts before the clients connect and is destroyed last,
// after the destructor body has closed both of them.
struct Setup {
  computed::testing::RedisServer server;
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  redisContext* raw = nullptr;
  std::vector<std::string> keys;

  Setup() {
    auto opened = NewRedisDB("", {server.address()}, "", 1);
    if (!opened.ok()) throw std::runtime_error(opened.error().Text());
    client = opened->first;
    cleanup = opened->second;
    raw = redisConnect("127.0.0.1", server.port());
    // hiredis returns null only when it cannot allocate a context; a refused connection comes back
    // as a context with err set, hence both tests.
    if (raw == nullptr || raw->err != 0) throw std::runtime_error("hiredis connect failed");
    for (int i = 0; i < kMaxKeys; ++i) {
      keys.push_back("bench:key:" + std::to_string(i));
      // For i = 3 this stores {"value":4.500000,"time":1700000000000}, as to_string prints six
      // decimals.
      std::string value = R"({"value":)" + std::to_string(i * 1.5) + R"(,"time":1700000000000})";
      if (!client->Set(computed::util::Context::Background(), keys.back(), value, std::chrono::milliseconds(0)).ok()) {
        throw std::runtime_error("seeding failed");
      }
    }
  }
  ~Setup() {
    redisFree(raw);
    cleanup();
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_Hiredis(benchmark::State& state) {
  Setup& setup = Shared();
  const int count = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const char* argv[2] = {"GET", setup.keys[i].data()};
      size_t lens[2] = {3, setup.keys[i].size()};
      // This only appends to the output buffer; the first redisGetReply below flushes the whole
      // batch and then blocks for the answers.
      redisAppendCommandArgv(setup.raw, 2, argv, lens);
    }
    // Replies arrive in command order, and exactly count of them must be taken, or the next
    // iteration would read leftovers.
    for (int i = 0; i < count; ++i) {
      void* reply = nullptr;
      if (redisGetReply(setup.raw, &reply) != REDIS_OK) {
        state.SkipWithError("hiredis read failed");
        return;
      }
      std::string value(static_cast<redisReply*>(reply)->str, static_cast<redisReply*>(reply)->len);
      bytes += value.size();
      freeReplyObject(reply);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Handle(benchmark::State& state) {
  Setup& setup = Shared();
  const int count = static_cast<int>(state.range(0));
  const auto ctx = computed::util::Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto pipe = setup.client->Pipeline();
    std::vector<computed::store::redis::CmdPtr<std::string>> reads;
    reads.reserve(count);
    // Each command handle is kept because its value is read only after Exec has succeeded.
    for (int i = 0; i < count; ++i) reads.push_back(pipe.Get(ctx, setup.keys[i]));
    if (!pipe.Exec(ctx).ok()) {
      state.SkipWithError("pipeline failed");
      return;
    }
    for (const auto& read : reads) bytes += read->Result()->size();
  }
  benchmark::DoNotOptimize(bytes);
  // Items are keys, not pipelines: 1000 iterations of Arg(5) count as 5000.
  state.SetItemsProcessed(state.iterations() * count);
}

// Wall time is used because waiting for the server costs this thread almost no CPU time.
BENCHMARK(BM_Hiredis)->Arg(1)->Arg(5)->Arg(20)->UseRealTime();
BENCHMARK(BM_Handle)->Arg(1)->Arg(5)->Arg(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
