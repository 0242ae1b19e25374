// The record caches against a real redis-server and platform-sim: the
// simulator's call log and the Redis hashes show which tier answered.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "api/client.h"
#include "cache/caches.h"
#include "config/settings_store.h"
#include "expr/template/context.h"
#include "expr/template/convert_variable.h"
#include "json/reader.h"
#include "metrics/service_metrics.h"
#include "store/etcd/client.h"
#include "store/redis/new_redis_db.h"
#include "support/platform_stack.h"
#include "support/servers.h"

namespace computed::cache {
namespace {

using std::chrono::seconds;

// gtest builds a new fixture for each test, so each one starts with empty caches, its own Redis
// and its own simulator log. Tests tell the tiers apart by moving three things separately:
// `clock_` ages the in-memory records, `HSet` and `Del` change Redis behind the caches' back, and
// `CallsOf` shows whether the platform was reached.
class RecordCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from `SetUp` only. gtest leaves out the test body but still runs
    // `TearDown`, which must therefore cope with members that were never set.
    if (!testing::HasProgram("etcd") || !testing::HasProgram("redis-server")) {
      GTEST_SKIP() << "etcd or redis-server is not installed";
    }
    redis_server_ = std::make_unique<testing::RedisServer>();
    // The result is a pair: the client, which the fixture shares with the caches, and a function
    // that closes it, kept for `TearDown`.
    auto redis = store::redis::NewRedisDB("", {redis_server_->address()}, "", 4);
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    redis_ = redis->first;
    close_redis_ = redis->second;

    platform_ = std::make_unique<testing::PlatformStack>(CACHE_FIXTURES, "sim-caches");
    // A fatal assertion inside a helper leaves only that helper, so a stack that failed to come up
    // has to be noticed here, before its client is used to build the caches.
    if (HasFatalFailure()) return;

    // The caches get the same Redis client the helpers use, and the manual clock. What a test
    // writes to a hash is therefore what the caches read, and their records age only through
    // `Advance`.
    caches_ = NewCaches(redis_, acquire::NewDataAquisitionClient(platform_->client()), clock_);
  }

  // The stack goes before the Redis connection closes. The Redis server goes later still, with the
  // members: they are destroyed in reverse order of declaration, so the server outlives the
  // client. The test on `close_redis_` is needed because calling an empty `std::function` throws,
  // and it is empty after a skipped or failed `SetUp`.
  void TearDown() override {
    platform_.reset();
    if (close_redis_) close_redis_();
  }

  // How many calls of `method` ("/core.UserService/Get") the simulator got.
  int CallsOf(const std::string& method) {
    const json::Value calls = platform_->sim().Calls();
    int count = 0;
    // Each comparison adds 0 or 1. The count covers the log since the simulator started or since
    // the last `ResetCalls`, so tests compare running totals unless they reset it.
    for (const auto& call : calls.as_array()) count += call.Find("method")->as_string() == method;
    return count;
  }

  // Field `field` of hash `key`, or none.
  std::optional<std::string> HGet(const std::string& key, const std::string& field) {
    auto text = redis_->HGet(ctx_, key, field);
    if (!text) return std::nullopt;
    return *text;
  }
  // Writes to Redis only: a record still held in memory hides the new text until it expires. A
  // failed `ASSERT_TRUE` here ends this helper, not the calling test.
  void HSet(const std::string& key, const std::string& field, const std::string& value) {
    ASSERT_TRUE(redis_->HSet(ctx_, key, store::redis::FieldValues{{field, value}}).ok());
  }
  // Drops the whole hash, not one field. Deleting "pc:m1", for example, removes every device text
  // stored for model m1 of project pc.
  void Del(const std::string& key) { ASSERT_TRUE(redis_->Del(ctx_, {key}).ok()); }

  // The record the simulator serves, as JSON.
  static json::Value Parsed(const std::optional<std::string>& text) {
    // Absent and malformed texts become two distinct strings rather than an object, so an
    // `is_object()` check fails on both and a mismatch prints which one it was.
    if (!text) return json::Value("<absent>");
    return json::Parse(*text).value_or(json::Value("<not JSON>"));
  }

  static constexpr const char* kModelGet = "/core.TableSchemaService/Get";
  static constexpr const char* kDeviceGet = "/core.TableDataService/Get";

  // Carries no deadline. The outage test derives its short timeouts from it.
  const util::Context ctx_ = util::Context::Background();
  // Stands still unless a test advances it, so lifetimes can be checked to the exact second and
  // real time spent waiting expires nothing.
  std::shared_ptr<store::cron::ManualClock> clock_ =
      std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'800'000'000)));
  // Declared before the client so that it is destroyed after it. Held by pointer because it is
  // started only once `SetUp` knows the programs are installed.
  std::unique_ptr<testing::RedisServer> redis_server_;
  std::shared_ptr<store::redis::Client> redis_;
  std::function<void()> close_redis_;
  std::unique_ptr<testing::PlatformStack> platform_;
  Caches caches_;
};

// Follows one model through all tiers. Its text lives in field "m1" of hash "pc:table", and the
// cached copy must last 59 s but not 60 s.
TEST_F(RecordCachesTest, ModelAbsentFromRedisIsFetchedAndItsRawTextWrittenBack) {
  auto model = caches_.models->Get(ctx_, "pc", "m1");
  ASSERT_TRUE(model.ok()) << model.error().Text();
  EXPECT_EQ((*model)->Title, "Boiler");
  EXPECT_EQ(CallsOf(kModelGet), 1);
  json::Value stored = Parsed(HGet("pc:table", "m1"));
  // Must be fatal: the next line dereferences the result of `Find`, which needs an object to look
  // in.
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(*stored.Find("layoutHint"), json::Value("kept by the platform, unknown to this service"))
      << "the platform's text, not a re-encoding of the record";

  // Within 60 s neither Redis nor the platform is asked: with the hash gone,
  // a lookup that reached Redis would fetch and write it again.
  Del("pc:table");
  clock_->Advance(seconds(59));
  auto again = caches_.models->Get(ctx_, "pc", "m1");
  ASSERT_TRUE(again.ok());
  // Compares addresses, not contents: both lookups must hand out the same object, so callers share
  // one record.
  EXPECT_EQ(again->get(), model->get()) << "a hit shares the cached record";
  EXPECT_EQ(CallsOf(kModelGet), 1);
  EXPECT_EQ(HGet("pc:table", "m1"), std::nullopt);

  // 59 + 1 = 60 s since the fetch, so the limit itself already counts as expired. The hash is
  // still gone, which leaves only the platform to answer and takes the count from 1 to 2.
  clock_->Advance(seconds(1));
  ASSERT_TRUE(caches_.models->Get(ctx_, "pc", "m1").ok());
  EXPECT_EQ(CallsOf(kModelGet), 2) << "expired after 60 s";
}

// Covers what the model cache does with each kind of text found in Redis. Only a JSON null is
// treated like a missing field and sent on to the platform; a text that does not decode fails the
// lookup without a platform call.
TEST_F(RecordCachesTest, ModelTextsInRedis) {
  struct Case {
    std::string stored;
    bool fetched;       // the platform was asked and the field overwritten
    std::string title;  // empty: the lookup fails
    std::string error;
  };
  // The last row is valid JSON of the wrong shape, a number where the tags belong. It must give
  // the same error prefix as a text that is not JSON at all.
  const Case cases[] = {
      {R"({"id":"m1","title":"From Redis"})", false, "From Redis", ""},
      {"null", true, "Boiler", ""},
      {"not JSON", false, "", "解序列化工作表详情错误,"},
      {R"({"id":"m1","device":{"tags":5}})", false, "", "解序列化工作表详情错误,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each pass leaves a good m1 in memory, be it "From Redis", "Boiler" or "Mended". Passing the
    // 60 s limit first makes the lookup read the text stored below.
    clock_->Advance(seconds(61));
    // Clears the log so that the expected count is 0 or 1 for this row alone, not a running total.
    platform_->sim().ResetCalls();
    HSet("pc:table", "m1", c.stored);
    auto model = caches_.models->Get(ctx_, "pc", "m1");
    EXPECT_EQ(CallsOf(kModelGet), c.fetched ? 1 : 0);
    if (c.title.empty()) {
      ASSERT_FALSE(model.ok());
      EXPECT_TRUE(model.error().Text().starts_with(c.error)) << model.error().Text();
      // Nothing was cached for the bad record: the next lookup reads Redis again.
      HSet("pc:table", "m1", R"({"id":"m1","title":"Mended"})");
      auto mended = caches_.models->Get(ctx_, "pc", "m1");
      ASSERT_TRUE(mended.ok()) << mended.error().Text();
      EXPECT_EQ((*mended)->Title, "Mended");
      continue;
    }
    ASSERT_TRUE(model.ok()) << model.error().Text();
    EXPECT_EQ((*model)->Title, c.title);
    if (c.fetched) {
      // The fetched record must have replaced the stored "null", or the next expiry would send the
      // lookup to the platform again.
      EXPECT_EQ(*Parsed(HGet("pc:table", "m1")).Find("title"), json::Value("Boiler"));
    }
  }
}

// One cached entry serves two record types. With the hash deleted and the call count still 1, the
// second type can only have been decoded from the text kept in memory.
TEST_F(RecordCachesTest, ModelInItsOtherShapeIsReadFromTheCachedText) {
  ASSERT_TRUE(caches_.models->Get(ctx_, "pc", "m1").ok());
  Del("pc:table");
  auto schema = caches_.models->Get<entity::TableSchema>(ctx_, "pc", "m1");
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  EXPECT_EQ((*schema)->Title, "Boiler");
  ASSERT_TRUE((*schema)->Schema.has_value());
  EXPECT_EQ(CallsOf(kModelGet), 1);
}

// Devices live in one hash per model, "pc:m1" and "pc:m2", with the device id as the field, so the
// same id d1 names two different records. The id may be given as a JSON value or as plain text.
TEST_F(RecordCachesTest, DeviceAbsentFromRedisIsFetchedPerModelAndWrittenBack) {
  auto boiler = caches_.devices->Get(ctx_, "pc", "m1", json::Value("d1"));
  ASSERT_TRUE(boiler.ok()) << boiler.error().Text();
  EXPECT_EQ((*boiler)->Name, "Boiler 1");
  auto meter = caches_.devices->Get(ctx_, "pc", "m2", "d1");
  ASSERT_TRUE(meter.ok()) << meter.error().Text();
  EXPECT_EQ((*meter)->Name, "Meter 1") << "devices are keyed per model";
  EXPECT_EQ(CallsOf(kDeviceGet), 2);
  EXPECT_EQ(*Parsed(HGet("pc:m1", "d1")).Find("serial"), json::Value("B-001")) << "the platform's raw text";

  // As with models, removing the hash and staying at 59 s leaves memory as the only tier able to
  // answer without a third call.
  Del("pc:m1");
  clock_->Advance(seconds(59));
  ASSERT_TRUE(caches_.devices->Get(ctx_, "pc", "m1", "d1").ok());
  // Asks for the same entry as plain JSON, which exposes keys of the original text such as
  // "serial".
  auto as_map = caches_.devices->Get<json::Value>(ctx_, "pc", "m1", "d1");
  ASSERT_TRUE(as_map.ok());
  EXPECT_EQ(*(*as_map)->Find("serial"), json::Value("B-001"));
  EXPECT_EQ(CallsOf(kDeviceGet), 2);
  EXPECT_EQ(HGet("pc:m1", "d1"), std::nullopt);
}

TEST_F(RecordCachesTest, BadDeviceTextsFailWithTheDecodeMessageAndAreNotCached) {
  // The first text is not JSON; the second parses but has a number where department ids belong.
  // Both must fail with the same prefix.
  for (const std::string stored : {"{not JSON", R"({"_settings":{"departmentIds":5}})"}) {
    SCOPED_TRACE(stored);
    HSet("pc:m1", "d7", stored);
    auto device = caches_.devices->Get(ctx_, "pc", "m1", "d7");
    ASSERT_FALSE(device.ok());
    EXPECT_TRUE(device.error().Text().starts_with("解序列化工作表记录错误,")) << device.error().Text();
  }
  // The clock has not moved since the failures, so had either been kept in memory, this lookup
  // would still fail. The final count of 0 shows that a bad text is not replaced from the platform
  // either.
  HSet("pc:m1", "d7", R"({"id":"d7","name":"Mended"})");
  auto device = caches_.devices->Get(ctx_, "pc", "m1", "d7");
  ASSERT_TRUE(device.ok()) << device.error().Text();
  EXPECT_EQ((*device)->Name, "Mended");
  EXPECT_EQ(CallsOf(kDeviceGet), 0);
}

// Every lookup is counted once: by the tier that answered, or as a failure.
TEST_F(RecordCachesTest, LookupsAreCountedByTheTierThatAnswered) {
  using metrics::CacheName;
  using metrics::CacheTier;
  // The counters belong to the process, not to the fixture, and keep what earlier tests added.
  // Only differences around a lookup mean anything.
  auto answered = [](CacheName cache, CacheTier tier) {
    return metrics::Service().cache_answered[metrics::Index(cache)][metrics::Index(tier)].Value();
  };
  auto failed = [](CacheName cache) { return metrics::Service().cache_failed[metrics::Index(cache)].Value(); };
  // The rows depend on their order. The first fills memory and Redis, the second finds memory
  // filled, and the third lets memory expire while the hash remains. The two device rows use the
  // same d7, so the good text is reached only because the bad one was not kept.
  struct Case {
    const char* title;
    std::function<bool()> lookup;  // true when it succeeded
    CacheName cache;
    std::optional<CacheTier> tier;  // none: a failure
  } cases[] = {
      {"model from the platform", [&] { return caches_.models->Get(ctx_, "pc", "m1").ok(); }, CacheName::kModel,
       CacheTier::kPlatform},
      {"model from memory", [&] { return caches_.models->Get(ctx_, "pc", "m1").ok(); }, CacheName::kModel,
       CacheTier::kMemory},
      {"model from Redis once memory expired",
       [&] {
         clock_->Advance(seconds(60));
         return caches_.models->Get(ctx_, "pc", "m1").ok();
       },
       CacheName::kModel, CacheTier::kRedis},
      {"device that cannot be decoded",
       [&] {
         HSet("pc:m1", "d7", "{not JSON");
         return caches_.devices->Get(ctx_, "pc", "m1", "d7").ok();
       },
       CacheName::kDevice, std::nullopt},
      {"device from Redis",
       [&] {
         HSet("pc:m1", "d7", R"({"id":"d7","name":"Mended"})");
         return caches_.devices->Get(ctx_, "pc", "m1", "d7").ok();
       },
       CacheName::kDevice, CacheTier::kRedis},
  };
  constexpr CacheTier kTiers[] = {CacheTier::kMemory, CacheTier::kRedis, CacheTier::kPlatform};
  for (const auto& c : cases) {
    std::vector<uint64_t> before;
    // The snapshot must be taken before `lookup` runs, since the lookup itself moves the counters.
    for (auto tier : kTiers) before.push_back(answered(c.cache, tier));
    const uint64_t failed_before = failed(c.cache);
    EXPECT_EQ(c.lookup(), c.tier.has_value()) << c.title;
    size_t i = 0;
    for (auto tier : kTiers) {
      // Checks the tiers that must stay still as well as the one that answered. For a failure
      // `c.tier` is empty and equals no tier, so all three differences must be 0 and only the
      // failure counter rises by 1.
      EXPECT_EQ(answered(c.cache, tier) - before[i++], c.tier == tier ? 1u : 0u)
          << c.title << " tier " << metrics::Index(tier);
    }
    EXPECT_EQ(failed(c.cache) - failed_before, c.tier ? 0u : 1u) << c.title;
  }
}

// A record the platform does not have is asked for once per not-found
// lifetime, however often it is looked up, and every lookup fails with the
// same error; past the lifetime the platform is asked again.
TEST_F(RecordCachesTest, ANotFoundAnswerIsRememberedForItsLifetime) {
  using metrics::CacheName;
  // Adds failures and answers from every tier. As each lookup lands in exactly one of these
  // counters, the sum is the number of lookups made in that cache.
  auto lookups_of = [](CacheName cache) {
    auto& m = metrics::Service();
    uint64_t total = m.cache_failed[metrics::Index(cache)].Value();
    for (const auto& tier : m.cache_answered[metrics::Index(cache)]) total += tier.Value();
    return total;
  };
  struct Case {
    std::string name;
    std::function<util::Status()> lookup;
    std::function<uint64_t()> asked;  // lookups that went past the memory of answers
    CacheName cache;
    std::string error;  // the start of the error text
  };
  // Drops the record and keeps only success or the error, so caches with different record types
  // fit the one `lookup` signature.
  auto status = [](const auto& result) { return result.ok() ? util::Ok() : util::Status(result.error()); };
  // The unknown device of the tag row is ghost2, not ghost, so its count does not rest on what the
  // device row left behind. The last row cannot count platform calls, as d1 is in memory, and
  // counts device lookups instead.
  const Case cases[] = {
      {"device", [&] { return status(caches_.devices->Get(ctx_, "pc", "m1", "ghost")); },
       [&] { return uint64_t(CallsOf(kDeviceGet)); }, CacheName::kDevice, "查询接口错误,调用工作表记录详情grpc错误,"},
      {"model", [&] { return status(caches_.models->Get(ctx_, "pc", "nomodel")); },
       [&] { return uint64_t(CallsOf(kModelGet)); }, CacheName::kModel, "查询接口错误,"},
      {"user", [&] { return status(caches_.users->Get(ctx_, "pc", "nobody")); },
       [&] { return uint64_t(CallsOf("/core.UserService/Get")); }, CacheName::kUser, "查询接口错误,"},
      {"tag of an unknown device",
       [&] { return status(caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "ghost2", "t1")); },
       [&] { return uint64_t(CallsOf(kDeviceGet)); }, CacheName::kTag, "按类型查询事件错误,工作表:m1 记录:ghost2 中未找到tag:t1"},
      // Its model and device are in memory: what it would repeat is their lookups.
      {"tag no record defines",
       [&] { return status(caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "d1", "tX")); },
       [&] { return lookups_of(CacheName::kDevice); }, CacheName::kTag, "按类型查询事件错误,工作表:m1 记录:d1 中未找到tag:tX"},
  };
  constexpr int kLookups = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "d1", "t1").ok());  // m1, d1 in memory
    // Taken after the t1 lookup above, which may itself fetch or look up m1 and d1 and would
    // otherwise be added to this row's count.
    const uint64_t asked_before = c.asked();
    const uint64_t not_found_before = metrics::Service().cache_not_found[metrics::Index(c.cache)].Value();
    const util::Status first = c.lookup();
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().Text().starts_with(c.error)) << first.error().Text();
    for (int i = 0; i < kLookups; ++i) {
      const util::Status again = c.lookup();
      ASSERT_FALSE(again.ok());
      ASSERT_EQ(again.error().Text(), first.error().Text()) << "lookup " << i;
    }
    EXPECT_EQ(c.asked() - asked_before, 1u) << "asked once for " << kLookups + 1 << " lookups";
    // The first lookup finds out and is not counted as remembered; each of the 5000 repeats is.
    EXPECT_EQ(metrics::Service().cache_not_found[metrics::Index(c.cache)].Value() - not_found_before,
              uint64_t(kLookups));

    // Steps to one second before the end, then onto it. The lookup made in between must not renew
    // the lifetime: one second later the answer is due again, counted from when it was first
    // learned.
    clock_->Advance(kNotFoundLifetime - seconds(1));
    EXPECT_FALSE(c.lookup().ok());
    EXPECT_EQ(c.asked() - asked_before, 1u) << "still remembered";
    clock_->Advance(seconds(1));
    EXPECT_FALSE(c.lookup().ok());
    EXPECT_EQ(c.asked() - asked_before, 2u) << "asked again once the lifetime has passed";
    clock_->Advance(seconds(60));  // m1 and d1 leave memory too: each case starts alike
  }
}

// A failure to find out is never remembered: once Redis or the platform
// answers again, the next lookup finds the record, the clock standing still.
TEST_F(RecordCachesTest, OutagesAreNotRememberedAsNotFound) {
  struct Case {
    std::string name;
    std::function<void()> begin, end;
  };
  auto& sim = platform_->sim();
  // The slow row answers after 3000 ms against a deadline of 500 ms, so the lookup ends by timeout
  // while the platform is still running. The other rows fail through a stopped server or an error
  // reply.
  const Case cases[] = {
      {"platform stopped", [&] { sim.Stop(); }, [&] { sim.Start(); }},
      {"platform unavailable", [&] { sim.SetFault(R"({"method":"*","grpcCode":14})"); }, [&] { sim.ClearFaults(); }},
      {"platform refuses otherwise",
       [&] { sim.SetFault(R"({"method":"*","refuse":{"code":500,"info":"服务错误","detail":"busy"}})"); },
       [&] { sim.ClearFaults(); }},
      {"platform slower than the deadline", [&] { sim.SetFault(R"({"method":"*","delayMs":3000})"); },
       [&] { sim.ClearFaults(); }},
      {"redis stopped", [&] { redis_server_->Stop(); }, [&] { redis_server_->Start(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hashes are emptied before the outage begins, because in the last row Redis is down
    // afterwards and `Del` would fail. Without them, and with memory expired, the lookups have to
    // reach the tier that is out.
    Del("pc:m1");
    Del("pc:table");
    clock_->Advance(seconds(120));  // nothing of before in memory
    c.begin();
    // The second pass repeats the lookups right after a failure, when a wrongly remembered one
    // would be in place. The recovery loop below then shows whether it was.
    for (int i = 0; i < 2; ++i) {
      auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(500));
      EXPECT_FALSE(caches_.devices->Get(ctx, "pc", "m1", "d1").ok());
      EXPECT_FALSE(caches_.tag_definitions->FindLocalCache(ctx, "pc", "m1", "d1", "t1").ok());
      cancel();
    }
    c.end();
    // A restarted server takes the client a moment to reach again; the
    // clock does not move, so a remembered failure would never end.
    bool found = false;
    // Up to 100 attempts, 200 ms apart, give about 20 s of real time to recover. The `&&` skips
    // the tag until the device is found, and both must succeed in the same attempt.
    for (int attempt = 0; attempt < 100 && !found; ++attempt) {
      found = caches_.devices->Get(ctx_, "pc", "m1", "d1").ok() &&
              caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "d1", "t1").ok();
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(found) << "the device and its tag are found again after the outage";
  }
}

// A tag definition is put together from the model's tags and the device's own. The rows cover tags
// with and without a fixed value or no-data setting, a tag found only on the device, one found
// nowhere, and a device that does not exist.
TEST_F(RecordCachesTest, TagDefinitionsMergeDeviceOverridesIntoModelTags) {
  struct Case {
    std::string device, tag;
    std::string name;   // empty: the lookup fails
    json::Value fixed;  // of the merged tag
    bool warns = false;  // has its own no-data setting
    std::string error;
  };
  // A `nullptr` in the third value is JSON null: the merged tag has no `Fixed`. For the missing
  // device the message goes on after the "not found" part with the error of the device lookup, so
  // the cause is not lost.
  const Case cases[] = {
      {"d1", "t1", "炉温", 2.0, true, ""},
      {"d1", "t2", "压力", 4.0, false, ""},
      {"d1", "c1", "两倍", nullptr, false, ""},
      {"d1", "t9", "only on the device", nullptr, false, ""},
      {"d1", "tX", "", nullptr, false, "按类型查询事件错误,工作表:m1 记录:d1 中未找到tag:tX"},
      {"ghost", "t1", "", nullptr, false, "按类型查询事件错误,工作表:m1 记录:ghost 中未找到tag:t1 错误详情 查询接口错误,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + "/" + c.tag);
    auto tag = caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", json::Value(c.device), c.tag);
    if (c.name.empty()) {
      ASSERT_FALSE(tag.ok());
      EXPECT_TRUE(tag.error().Text().starts_with(c.error)) << tag.error().Text();
      continue;
    }
    ASSERT_TRUE(tag.ok()) << tag.error().Text();
    EXPECT_EQ((*tag)->Name, c.name);
    EXPECT_EQ((*tag)->Fixed, c.fixed);
    EXPECT_EQ(entity::IsPresent((*tag)->TimeoutWarn), c.warns);
  }
}

// Use must not extend a tag's life, or one read every few seconds would never pick up changes to
// its model or device.
TEST_F(RecordCachesTest, ATagInUseIsReadAgainFromItsRecordsOnceALifetime) {
  ASSERT_TRUE(caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "d1", "t1").ok());
  EXPECT_EQ(CallsOf(kModelGet) + CallsOf(kDeviceGet), 2);
  // With both hashes gone, any reading of the records again must show as platform calls.
  Del("pc:table");
  Del("pc:m1");
  // Five steps of 10 s reach 50 s, each with a use. The step after the loop reaches 60 s, where
  // the tag expires and two more calls, one for the model and one for the device, take the total
  // from 2 to 4.
  for (int step = 0; step < 5; ++step) {
    clock_->Advance(seconds(10));
    ASSERT_TRUE(caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "d1", "t1").ok());
  }
  EXPECT_EQ(CallsOf(kModelGet) + CallsOf(kDeviceGet), 2) << "within its lifetime the tag comes from memory";
  clock_->Advance(seconds(10));
  auto tag = caches_.tag_definitions->FindLocalCache(ctx_, "pc", "m1", "d1", "t1");
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ((*tag)->Name, "炉温");
  EXPECT_EQ(CallsOf(kModelGet) + CallsOf(kDeviceGet), 4)
      << "past its lifetime, however often it was used, its model and device are read again";
}

TEST_F(RecordCachesTest, DepartmentsAreCachedAndAnUnknownOneFailsTheWholeList) {
  auto departments = caches_.departments->GetByList(ctx_, "pc", {"dept1", "dept2"});
  ASSERT_TRUE(departments.ok()) << departments.error().Text();
  // Results come back in the order the ids were given, which the indexing below relies on. The
  // size check is fatal to keep that indexing in range.
  ASSERT_EQ(departments->size(), 2u);
  EXPECT_EQ((*departments)[0]->FullName, "Plant/Boiler house");
  EXPECT_EQ((*departments)[1]->Name, "Metering");
  EXPECT_EQ(*Parsed(HGet("pc:dept", "dept1")).Find("fullName"), json::Value("Plant/Boiler house"));
  EXPECT_EQ(CallsOf("/core.DeptService/Get"), 2);

  Del("pc:dept");
  clock_->Advance(seconds(59));
  // A single lookup is answered from the memory the list lookup filled, so both ways in share one
  // cache.
  ASSERT_TRUE(caches_.departments->Get(ctx_, "pc", "dept1").ok());
  EXPECT_EQ(CallsOf("/core.DeptService/Get"), 2);
  EXPECT_EQ(HGet("pc:dept", "dept1"), std::nullopt);

  // The unknown id sits between two good ones, yet no partial list is returned, and nothing is
  // written to Redis for it.
  auto with_unknown = caches_.departments->GetByList(ctx_, "pc", {"dept1", "nowhere", "dept2"});
  ASSERT_FALSE(with_unknown.ok());
  EXPECT_TRUE(with_unknown.error().Text().starts_with("查询接口错误,调用部门详情grpc错误,"))
      << with_unknown.error().Text();
  EXPECT_EQ(HGet("pc:dept", "nowhere"), std::nullopt);

  HSet("pc:dept", "bad", R"({"userIds": 3})");
  auto bad = caches_.departments->Get(ctx_, "pc", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("解析内存数据库数据错误,")) << bad.error().Text();
  EXPECT_TRUE(caches_.departments->GetByList(ctx_, "pc", {}).ok());
}

// One user is stored in several hashes: the project's users, one per department and one per role.
// Each has a companion ":lock" hash whose field for the user holds "0" after the write.
TEST_F(RecordCachesTest, UserFetchedFromThePlatformIsWrittenOnceWithItsLocks) {
  auto user = caches_.users->Get(ctx_, "pc", "u1");
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ((*user)->NickName, "Alice");
  for (const std::string key : {"pc:user", "pc:dept1:dept", "pc:r1:role"}) {
    EXPECT_EQ(*Parsed(HGet(key, "u1")).Find("nickName"), json::Value("Alice")) << key;
    EXPECT_EQ(HGet(key + ":lock", "u1"), "0") << key;
  }

  // A second writer of the same user changes nothing and is no failure.
  entity::UserSchema other;
  other.ID = "u1";
  other.NickName = "Mallory";
  // Sharing dept1 with the stored user makes the department hash a target of this write too, so
  // both hashes can be checked for being left alone.
  other.DepartmentIds = {"dept1"};
  ASSERT_TRUE(caches_.users->Set(ctx_, "pc", "user", other, "u1").ok());
  EXPECT_EQ(*Parsed(HGet("pc:user", "u1")).Find("nickName"), json::Value("Alice"));
  EXPECT_EQ(*Parsed(HGet("pc:dept1:dept", "u1")).Find("nickName"), json::Value("Alice"));

  // A user not stored before does get written by the same call, which shows that u1 stayed as it
  // was because it was already there.
  entity::UserSchema fresh;
  fresh.ID = "u2";
  fresh.NickName = "Bob";
  ASSERT_TRUE(caches_.users->Set(ctx_, "pc", "user", fresh, "u2").ok());
  EXPECT_EQ(*Parsed(HGet("pc:user", "u2")).Find("nickName"), json::Value("Bob"));
}

TEST_F(RecordCachesTest, SettingsFetchedFromThePlatformAreWrittenBackWhole) {
  auto settings = caches_.settings->Get(ctx_, "pc");
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  ASSERT_TRUE((*settings)->Warning.has_value());
  EXPECT_TRUE((*settings)->Warning->contains("warningkind"));
  json::Value stored = Parsed(HGet("pc:setting", "setting"));
  ASSERT_TRUE(stored.is_object());
  EXPECT_NE(stored.Find("theme"), nullptr) << "keys this service does not read stay for the others";
  EXPECT_NE(stored.Find("mail"), nullptr);
  EXPECT_EQ(CallsOf("/core.SettingService/Query"), 1);

  // Within 60 s from memory; later from the hash, which now holds them.
  ASSERT_TRUE(caches_.settings->Get(ctx_, "pc").ok());
  clock_->Advance(seconds(61));
  // The new text differs from the platform's, with an empty "warningkind" list. Finding that empty
  // list, with the query count still 1, proves the expired settings were read from the hash.
  HSet("pc:setting", "setting", R"({"warning":{"warningkind":[]},"theme":{}})");
  auto later = caches_.settings->Get(ctx_, "pc");
  ASSERT_TRUE(later.ok()) << later.error().Text();
  EXPECT_EQ(*(*later)->Warning->at("warningkind").get_if<json::Array>(), json::Array{});
  EXPECT_EQ(CallsOf("/core.SettingService/Query"), 1);

  // The previous lookup put good settings in memory, so they must expire again before the
  // undecodable text can be seen.
  clock_->Advance(seconds(61));
  HSet("pc:setting", "setting", R"({"warning": 5})");
  auto bad = caches_.settings->Get(ctx_, "pc");
  EXPECT_FALSE(bad.ok()) << "a settings text that does not decode is an error";
}

TEST_F(RecordCachesTest, TemplatesReachSystemVariablesAndRecordsThroughTheCaches) {
  expr::tmpl::Context context;
  // A borrowed pointer: `caches_` belongs to the fixture and outlives this context.
  context.Records = caches_.records.get();
  // "#project" supplies the project for the lookups. A "#$" entry stands for a record by id and
  // `_tableName`: m1 leads to a device of that model, user to a user. `{{dev.#$d.serial}}` thus
  // reads device d1 of m1 and takes its "serial".
  const std::string variables =
      R"({"#project":"pc","dev":{"#$d":{"id":"d1","_tableName":"m1"}},"who":{"#$u":{"id":"u1","_tableName":"user"}}})";
  auto rate = expr::tmpl::ConvertVariable(context, variables, json::Value("{{#$systemVariable.sv1}}"));
  ASSERT_TRUE(rate.ok()) << rate.error().Text();
  EXPECT_EQ(*rate, json::Value(1.25));
  EXPECT_EQ(*Parsed(HGet("pc:system_variable", "sv1")).Find("value"), json::Value(1.25));

  auto serial = expr::tmpl::ConvertVariable(context, variables, json::Value("{{dev.#$d.serial}}"));
  ASSERT_TRUE(serial.ok()) << serial.error().Text();
  EXPECT_EQ(*serial, json::Value("B-001")) << "a device record is read whole";
  auto nick = expr::tmpl::ConvertVariable(context, variables, json::Value("{{who.#$u.nickName}}"));
  ASSERT_TRUE(nick.ok()) << nick.error().Text();
  EXPECT_EQ(*nick, json::Value("Alice"));

  Del("pc:system_variable");
  ASSERT_TRUE(expr::tmpl::ConvertVariable(context, variables, json::Value("{{#$systemVariable.sv1}}")).ok());
  // Checked before the unknown variable is looked up, since that lookup may add a call of its own.
  EXPECT_EQ(CallsOf("/core.SystemVariableService/Get"), 1) << "the second read came from memory";
  auto missing = expr::tmpl::ConvertVariable(context, variables, json::Value("{{#$systemVariable.none}}"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("查询接口错误,"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace computed::cache
