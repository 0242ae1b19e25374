// The rule lookups against a slow or failing rule service (platform-sim's
// faults, behind real etcd and, for the handler's hooks, redis-server): a
// stale list keeps answering, a lookup with nothing in memory waits only its
// deadline, and a failure is remembered, asked for and logged once per retry
// period. Time bounds are generous: they only show that nobody waited for
// the 10 s delay of the fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "cache/caches.h"
#include "store/redis/new_redis_db.h"
#include "supervise/rule_cache.h"
#include "supervise/task.h"
#include "supervise/warning_hooks.h"
#include "support/captured_log.h"
#include "support/platform_stack.h"
#include "support/servers.h"

namespace computed::supervise {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSlowRuleService = R"({"method": "/warning.RuleService/Query", "delayMs": 10000})";
constexpr const char* kFailingRuleService = R"({"method": "/warning.RuleService/Query", "grpcCode": 14})";
// Far below the fault's delay, and below the platform client's own
// time-out of 5 s, which a lookup without a deadline of its own waits.
constexpr auto kPromptly = 4s;

class RuleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
    platform_ = std::make_unique<testing::PlatformStack>(SUPERVISE_FIXTURES, "sim-rules");
    if (HasFatalFailure()) return;
    data_client_ = acquire::NewDataAquisitionClient(platform_->client());
    rules_ = std::make_shared<RuleCache>(data_client_, clock_, options_);
  }

  void TearDown() override {
    if (rules_) rules_->Stop();
    platform_.reset();
  }

  util::Result<std::shared_ptr<const RuleIndex>> Lookup(std::string_view rule_type = kTimeoutRuleType) {
    return rules_->List("p1", rule_type, "资产");
  }

  // The calls the rule service received.
  int RuleQueries() {
    const json::Value calls = platform_->sim().Calls();
    int count = 0;
    for (const auto& call : calls.as_array()) {
      count += *call.Find("method") == json::Value("/warning.RuleService/Query");
    }
    return count;
  }

  // Polls until the rule service has received `want` calls; false after 5 s.
  bool WaitForRuleQueries(int want) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (RuleQueries() < want) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  const RuleCacheOptions options_{.wait = 1s, .retry = 5s, .refresh_timeout = 2s, .refresh_threads = 2};
  std::shared_ptr<store::cron::ManualClock> clock_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
  std::unique_ptr<testing::PlatformStack> platform_;
  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  std::shared_ptr<RuleCache> rules_;
};

TEST_F(RuleServiceTest, AStaleListKeepsAnsweringWhileOneRefreshWaitsOnASlowService) {
  auto fresh = Lookup();
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  platform_->sim().ResetCalls();
  platform_->sim().SetFault(kSlowRuleService);
  clock_->Advance(61s);  // past the list's lifetime

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto stale = Lookup();
    ASSERT_TRUE(stale.ok()) << stale.error().Text();
    EXPECT_EQ(*stale, *fresh) << "the list in memory answers";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly) << "no lookup waited for the rule service";
  ASSERT_TRUE(WaitForRuleQueries(1)) << "a refresh started";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Lookup().ok());
  EXPECT_EQ(RuleQueries(), 1) << "one refresh at a time";

  // The refresh runs out of time; once the retry is over, the next stale
  // answer starts another, which the mended service answers.
  platform_->sim().ClearFaults();
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  std::shared_ptr<const RuleIndex> answered = *fresh;
  while (answered == *fresh && std::chrono::steady_clock::now() < give_up) {
    clock_->Advance(1s);
    auto looked_up = Lookup();
    ASSERT_TRUE(looked_up.ok()) << looked_up.error().Text();
    answered = *looked_up;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(answered, *fresh) << "a refreshed list replaced the stale one";
  EXPECT_EQ(RuleQueries(), 2) << "the failed refresh and the one that succeeded";
}

TEST_F(RuleServiceTest, ALookupWithNothingInMemoryWaitsOnlyItsDeadlineAndOneCallServesAll) {
  ASSERT_TRUE(Lookup(kSameValueRuleType).ok()) << "the platform client has its token";
  platform_->sim().ResetCalls();
  platform_->sim().SetFault(kSlowRuleService);

  constexpr int kLookups = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0}, late{0};
  for (int i = 0; i < kLookups; ++i) {
    threads.emplace_back([&] {
      const auto start = std::chrono::steady_clock::now();
      auto list = Lookup();
      if (std::chrono::steady_clock::now() - start >= kPromptly) ++late;
      if (!list.ok() && list.error().Text().starts_with("按类型查询事件错误(资产),接口查询错误,")) ++failed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(late, 0) << "every lookup gave up at its deadline";
  EXPECT_EQ(failed, kLookups) << "each with the lookup's error texts";
  ASSERT_TRUE(WaitForRuleQueries(1));
  EXPECT_EQ(RuleQueries(), 1) << "the lookups of one list share one call";
}

TEST_F(RuleServiceTest, AFailedLookupIsAnsweredFromMemoryUntilTheRetryPeriodEnds) {
  ASSERT_TRUE(Lookup(kSameValueRuleType).ok()) << "the platform client has its token";
  platform_->sim().ResetCalls();
  platform_->sim().SetFault(kFailingRuleService);
  struct Step {
    const char* name;
    std::chrono::seconds advance;  // the clock moves first
    bool mend;                     // the fault is cleared first
    bool want_ok;
    int want_calls;  // the rule service's calls so far
  };
  const Step steps[] = {
      {"the first lookup asks and fails", 0s, false, false, 1},
      {"the next one answers the failure", 0s, false, false, 1},
      {"still within the retry period", 4s, false, false, 1},
      {"a mended service is not asked within it either", 0s, true, false, 1},
      {"after the retry period the service is asked again", 2s, false, true, 2},
      {"and the list it gave is kept", 0s, false, true, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_->Advance(step.advance);
    if (step.mend) platform_->sim().ClearFaults();
    auto list = Lookup();
    EXPECT_EQ(list.ok(), step.want_ok) << (list.ok() ? "" : list.error().Text());
    EXPECT_EQ(RuleQueries(), step.want_calls);
  }
}

// The handler's hooks over a failing rule service: one error line per
// project and rule type per retry period, however many messages and tags.
class RuleFailureLogTest : public RuleServiceTest {
 protected:
  void SetUp() override {
    if (!testing::HasProgram("redis-server")) GTEST_SKIP() << "redis-server is not installed";
    RuleServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    redis_server_ = std::make_unique<testing::RedisServer>();
    auto redis = store::redis::NewRedisDB("", {redis_server_->address()}, "", 2);
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    std::tie(redis_, close_redis_) = *redis;
    TaskDeps deps;
    deps.caches = cache::NewCaches(redis_, data_client_);
    deps.rules = rules_;
    deps.redis = redis_;
    deps.workers = 1;
    task_ = std::make_shared<Task>(std::move(deps));
    hooks_ = std::make_unique<TaskWarningHooks>(task_, options_.retry, clock_);
  }

  void TearDown() override {
    if (task_) task_->Stop();
    RuleServiceTest::TearDown();
    if (close_redis_) close_redis_();
  }

  // Hands the fields of device d1 of model m1 to the hooks, as the handler
  // does with the tags it resolved.
  void Deliver(const json::Object& fields) {
    const cache::Caches& caches = task_->caches();
    auto model = caches.models->Get(ctx_, "p1", "m1");
    ASSERT_TRUE(model.ok()) << model.error().Text();
    auto device = caches.devices->Get(ctx_, "p1", "m1", std::string_view("d1"));
    ASSERT_TRUE(device.ok()) << device.error().Text();
    std::unordered_map<std::string, std::shared_ptr<const entity::Tag>> tags;
    for (const auto& [tag_id, value] : fields) {
      auto tag = caches.tag_definitions->FindLocalCache(ctx_, "p1", "m1", std::string_view("d1"), tag_id);
      ASSERT_TRUE(tag.ok()) << tag.error().Text();
      tags[tag_id] = *tag;
    }
    hooks_->OnResolvedTags(ctx_, pipeline::ResolvedTags{"p1", "d1", *model, *device, tags, fields});
  }

  const util::Context ctx_ = util::Context::Background();
  std::unique_ptr<testing::RedisServer> redis_server_;
  std::shared_ptr<store::redis::Client> redis_;
  std::function<void()> close_redis_;
  std::shared_ptr<Task> task_;
  std::unique_ptr<TaskWarningHooks> hooks_;
};

TEST_F(RuleFailureLogTest, OneLinePerProjectAndRuleTypeAndRetryPeriod) {
  platform_->sim().SetFault(kFailingRuleService);
  testing::LogCapture log(log::Level::kError);
  auto failure_lines = [&] {
    int timeout = 0, same_value = 0;
    for (const std::string& line : log.At("error")) {
      timeout += line.starts_with("获取资产(d1)的数据点(") && line.find(")长时间不上数报警规则缓存失败:") != std::string::npos;
      same_value += line.starts_with("获取资产(d1)的数据点(") && line.find(")同数报警规则缓存失败:") != std::string::npos;
    }
    return std::pair(timeout, same_value);
  };
  for (int i = 0; i < 20; ++i) Deliver({{"temp", 1.0}, {"press", 2.0}});
  EXPECT_EQ(failure_lines(), std::pair(1, 1)) << "40 failed lookups of each type, one line each";

  clock_->Advance(6s);
  for (int i = 0; i < 20; ++i) Deliver({{"temp", 1.0}, {"press", 2.0}});
  EXPECT_EQ(failure_lines(), std::pair(2, 2)) << "one more line each after the retry period";
}

}  // namespace
}  // namespace computed::supervise
