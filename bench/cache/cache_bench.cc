// The record caches' hit path for one data message (the device, its model
// and ten tag definitions, all in memory) next to the same twelve lookups in
// a plain std::unordered_map under one mutex, on 1 and 4 threads; and the
// resident bytes per TagValCache entry at 1 M entries (numbers, then short
// texts) next to a plain std::unordered_map<std::string, double>. The caches
// are filled once from a local redis-server started here.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/caches.h"
#include "cache/key.h"
#include "cache/redis_keys.h"
#include "cache/value_key.h"
#include "store/redis/new_redis_db.h"
#include "support/servers.h"

namespace {

using computed::cache::Key;
using computed::util::Context;

constexpr int kTags = 10;
const std::string kProject = "64f1c2a9e4b0a1d2c3e4f000";
const std::string kModel = "64f1c2a9e4b0a1d2c3e4f501";
const std::string kDevice = "64f1c2a9e4b0a1d2c3e4f6a7";

std::string TagId(int i) { return "tag" + std::to_string(i); }

// A model with the ten tags and a device that overrides half of them.
std::string ModelText() {
  std::string tags;
  for (int i = 0; i < kTags; ++i) {
    if (i > 0) tags += ',';
    tags += R"({"id":")" + TagId(i) + R"(","name":"tag )" + std::to_string(i) +
            R"(","type":"number","fixed":2,"unit":"C","timeoutWarn":{"warnInterval":60}})";
  }
  return R"({"id":")" + kModel + R"(","title":"Boiler","device":{"tags":[)" + tags + "]}}";
}
std::string DeviceText() {
  std::string tags;
  for (int i = 0; i < kTags; i += 2) {
    if (i > 0) tags += ',';
    tags += R"({"id":")" + TagId(i) + R"(","fixed":3})";
  }
  return R"({"id":")" + kDevice + R"(","name":"Boiler 1","_settings":{"device":{"tags":[)" + tags + "]}}}";
}

struct Setup {
  computed::testing::RedisServer server;
  std::shared_ptr<computed::store::redis::Client> redis;
  std::function<void()> close_redis;
  computed::cache::Caches caches;
  std::vector<std::string> tag_ids;

  // The baseline: the same records by the same keys in one map under one mutex.
  std::mutex mutex;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::shared_ptr<const void>, Hash, std::equal_to<>> plain;

  Setup() {
    auto opened = computed::store::redis::NewRedisDB("", {server.address()}, "", 1);
    if (!opened.ok()) throw std::runtime_error(opened.error().Text());
    redis = opened->first;
    close_redis = opened->second;
    const Context ctx = Context::Background();
    using computed::store::redis::FieldValues;
    using computed::cache::RecordHashKey;
    if (!redis->HSet(ctx, RecordHashKey(kProject, computed::cache::kModelHash), FieldValues{{kModel, ModelText()}})
             .ok() ||
        !redis->HSet(ctx, RecordHashKey(kProject, kModel), FieldValues{{kDevice, DeviceText()}}).ok()) {
      throw std::runtime_error("seeding Redis failed");
    }
    // No platform: every record is in Redis.
    caches = computed::cache::NewCaches(redis, nullptr);
    for (int i = 0; i < kTags; ++i) tag_ids.push_back(TagId(i));

    auto model = caches.models->Get(ctx, kProject, kModel);
    auto device = caches.devices->Get(ctx, kProject, kModel, kDevice);
    if (!model.ok() || !device.ok()) throw std::runtime_error("filling the caches failed");
    plain[std::string(Key({kProject, kModel}, ':'))] = *model;
    plain[std::string(Key({kProject, kModel, kDevice}, ':'))] = *device;
    for (const std::string& tag : tag_ids) {
      auto found = caches.tag_definitions->FindLocalCache(ctx, kProject, kModel, kDevice, tag);
      if (!found.ok()) throw std::runtime_error(found.error().Text());
      plain[std::string(Key({kProject, kModel, kDevice, tag}, ':'))] = *found;
    }
  }
  ~Setup() { close_redis(); }

  std::shared_ptr<const void> PlainGet(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = plain.find(key);
    return it == plain.end() ? nullptr : it->second;
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_CacheHitPerMessage(benchmark::State& state) {
  Setup& setup = Shared();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto device = setup.caches.devices->Get(ctx, kProject, kModel, kDevice);
    auto model = setup.caches.models->Get(ctx, kProject, kModel);
    benchmark::DoNotOptimize(device);
    benchmark::DoNotOptimize(model);
    for (const std::string& tag : setup.tag_ids) {
      auto found = setup.caches.tag_definitions->FindLocalCache(ctx, kProject, kModel, kDevice, tag);
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainMapUnderOneMutexPerMessage(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    auto device = setup.PlainGet(Key({kProject, kModel, kDevice}, ':'));
    auto model = setup.PlainGet(Key({kProject, kModel}, ':'));
    benchmark::DoNotOptimize(device);
    benchmark::DoNotOptimize(model);
    for (const std::string& tag : setup.tag_ids) {
      auto found = setup.PlainGet(Key({kProject, kModel, kDevice, tag}, ':'));
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheHitPerMessage)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PlainMapUnderOneMutexPerMessage)->Threads(1)->Threads(4)->UseRealTime();

// ----- memory ------------------------------------------------------------------

constexpr int kEntries = 1'000'000;
constexpr int kTagsPerDevice = 50;

// Keys as the handler writes them, of kTagsPerDevice tags a device.
std::string ValueKey(int i) {
  char device[32];
  std::snprintf(device, sizeof device, "64f1c2a9e4b0%012d", i / kTagsPerDevice);
  return computed::cache::ValueKey("64f1c2a9e4b0a1d2c3e4f501", device, "t" + std::to_string(i % kTagsPerDevice));
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident bytes per entry after `fill` stored kEntries entries, measured in
// a child process so that no earlier allocation is reused.
double BytesPerEntry(const std::function<void()>& fill) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    long before = ResidentBytes();
    fill();
    double per_entry = static_cast<double>(ResidentBytes() - before) / kEntries;
    if (write(fds[1], &per_entry, sizeof per_entry) != sizeof per_entry) _exit(1);
    _exit(0);
  }
  double per_entry = -1;
  if (read(fds[0], &per_entry, sizeof per_entry) != sizeof per_entry) per_entry = -1;
  close(fds[0]);
  close(fds[1]);
  waitpid(child, nullptr, 0);
  return per_entry;
}

void BM_ResidentBytesPerEntry(benchmark::State& state) {
  double tag_val_cache = 0, text_values = 0, plain_map = 0;
  for (auto _ : state) {
    tag_val_cache = BytesPerEntry([] {
      auto* values = new computed::cache::TagValCache();  // kept: measured before the child ends
      for (int i = 0; i < kEntries; ++i) values->Store("p1", ValueKey(i), i);
    });
    text_values = BytesPerEntry([] {
      auto* values = new computed::cache::TagValCache();  // kept: measured before the child ends
      for (int i = 0; i < kEntries; ++i) values->Store("p1", ValueKey(i), computed::json::Value(i % 2 ? "on" : "off"));
    });
    plain_map = BytesPerEntry([] {
      auto* values = new std::unordered_map<std::string, double>();
      for (int i = 0; i < kEntries; ++i) (*values)[ValueKey(i)] = i;
    });
  }
  state.counters["TagValCache_bytes"] = tag_val_cache;
  state.counters["TagValCache_text_bytes"] = text_values;
  state.counters["unordered_map_bytes"] = plain_map;
  state.counters["ratio"] = tag_val_cache / plain_map;
}

BENCHMARK(BM_ResidentBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
