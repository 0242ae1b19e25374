// The supervision service against real mosquitto, redis-server, etcd and
// platform-sim, with periods of one second: warnings arrive on their topics
// in the published shape.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "api/client.h"
#include "cache/caches.h"
#include "config/settings_store.h"
#include "json/reader.h"
#include "mq/new_mq.h"
#include "pipeline/handler.h"
#include "store/etcd/client.h"
#include "store/redis/new_redis_db.h"
#include "supervise/task.h"
#include "supervise/warning_hooks.h"
#include "integration/supervise/warning_inbox.h"
#include "support/captured_log.h"
#include "support/platform_stack.h"
#include "support/servers.h"

namespace computed::supervise {
namespace {

using namespace std::chrono_literals;

// Runs the service whole for each test. SetUp starts the servers, subscribes a listener that fills
// inbox_, and builds Task, hooks and handler on one set of caches. Tests put data in through
// Deliver or Handle, or run a sweep with updateOnlineStatus, then look at the running supervisions
// and at the messages in inbox_. Supervision keys read project:model:device:tag, as in
// "p1:m1:d1:temp".
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program skips the test instead of failing it. GTEST_SKIP leaves SetUp at once, but
    // TearDown still runs, so it has to cope with members that were never set.
    for (const char* program : {"etcd", "redis-server", "mosquitto"}) {
      if (!testing::HasProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
    redis_server_ = std::make_unique<testing::RedisServer>();
    auto redis = store::redis::NewRedisDB("", {redis_server_->address()}, "", 4);
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    std::tie(redis_, close_redis_) = *redis;

    platform_ = std::make_unique<testing::PlatformStack>(SUPERVISE_FIXTURES, "sim-supervise");
    // A fatal failure inside the constructor ends only the constructor, so SetUp has to ask for it
    // before using the stack.
    if (HasFatalFailure()) return;

    broker_ = std::make_unique<testing::MosquittoServer>();
    config::MQConfig mq_config;
    mq_config.MQType = "mqtt";
    mq_config.MQTT.Host = "127.0.0.1";
    mq_config.MQTT.Port = broker_->port();
    mq_config.MQTT.ConnectTimeout = 5;
    mq_config.MQTT.ClientIdPrefix = "supervise";
    auto mq = mq::NewMQ(mq_config);
    ASSERT_TRUE(mq.ok()) << mq.error().Text();
    std::tie(mq_, close_mq_) = *mq;
    // The same settings make a second connection, under its own client id prefix: an MQTT broker
    // drops the older of two clients that share an id.
    mq_config.MQTT.ClientIdPrefix = "listener";
    auto listener = mq::NewMQ(mq_config);
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    std::tie(listener_, close_listener_) = *listener;
    // The subscriptions stand before the task exists, so no early warning is missed. "#" matches
    // all deeper levels, so "warningStorage/#" takes in "warningStorage/p1/m1/d1".
    ASSERT_TRUE(listener_->Consume(ctx_, {"warningStorage", "#"}, -1, inbox_.Handler()).ok());
    ASSERT_TRUE(listener_->Consume(ctx_, {"warning", "#"}, -1, inbox_.Handler()).ok());
    ASSERT_TRUE(listener_->Consume(ctx_, {"warningRecovery", "#"}, -1, inbox_.Handler()).ok());

    auto data_client = acquire::NewDataAquisitionClient(platform_->client());
    TaskDeps deps;
    // Both caches run on manual clocks: nothing in them expires during a test unless the test
    // advances the clock, however long it really takes.
    deps.caches = cache::NewCaches(redis_, data_client, cache_clock_);
    deps.rules = std::make_shared<RuleCache>(data_client, rule_clock_);
    deps.mq = mq_;
    deps.api = platform_->client();
    deps.redis = redis_;
    // Called once the usual dependencies are in place and before Task takes them, so an override
    // can replace any of them. SetUp is not a constructor, so the call reaches the derived class.
    Tune(deps);
    task_ = std::make_shared<Task>(std::move(deps));
    hooks_ = std::make_shared<TaskWarningHooks>(task_);
    // The handler shares the task's caches, so the last values it keeps are the ones the task's
    // caches hold.
    handler_ = std::make_unique<pipeline::Handler>(
        pipeline::HandlerDeps{.mq = mq_, .redis = redis_, .caches = task_->caches(), .hooks = hooks_});
  }

  // Takes things down from the users to the used: the handler and the task's firings go first,
  // then the connections, the platform and Redis that they call. Each closer is tested because
  // SetUp may have stopped before setting it.
  void TearDown() override {
    handler_.reset();
    if (task_) task_->Stop();
    if (close_listener_) close_listener_();
    if (close_mq_) close_mq_();
    platform_.reset();
    if (close_redis_) close_redis_();
  }

  // Changes the service's dependencies before it is made.
  virtual void Tune(TaskDeps&) {}

  // Hands `fields` of device `device_id` of model m1 to the hooks, as the
  // handler does with the tags it resolved.
  void Deliver(const std::string& project, const std::string& device_id, const json::Object& fields) {
    // A failed ASSERT in this helper returns from the helper only; the test goes on, with the
    // failure recorded.
    const cache::Caches& caches = task_->caches();
    auto model = caches.models->Get(ctx_, project, "m1");
    ASSERT_TRUE(model.ok()) << model.error().Text();
    auto device = caches.devices->Get(ctx_, project, "m1", std::string_view(device_id));
    ASSERT_TRUE(device.ok()) << device.error().Text();
    // The hooks expect resolved definitions beside the raw fields, under the same tag ids.
    std::unordered_map<std::string, std::shared_ptr<const entity::Tag>> tags;
    for (const auto& [tag_id, value] : fields) {
      auto tag = caches.tag_definitions->FindLocalCache(ctx_, project, "m1", std::string_view(device_id), tag_id);
      ASSERT_TRUE(tag.ok()) << tag.error().Text();
      tags[tag_id] = *tag;
    }
    // Calls the hooks directly, so the handler's step of keeping the latest values does not run. A
    // test that needs a last value stores it itself or uses Handle.
    hooks_->OnResolvedTags(ctx_, pipeline::ResolvedTags{project, device_id, *model, *device, tags, fields});
  }

  // Hands a data message of `fields` from device `device_id` of model m1 to
  // the data handler: its hooks report to the supervisions, then it keeps
  // the latest values.
  void Handle(const std::string& project, const std::string& device_id, const json::Object& fields) {
    entity::DataMessage message;
    message.TableID = "m1";
    message.Fields = fields;
    handler_->Handle(project, device_id, std::move(message));
  }

  // Move the rule cache and the record caches past their lifetimes without
  // waiting for them.
  std::shared_ptr<store::cron::ManualClock> rule_clock_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
  // Separate from rule_clock_, so a test can let the records expire and keep the rule lists, or
  // the other way round.
  std::shared_ptr<store::cron::ManualClock> cache_clock_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
  const util::Context ctx_ = util::Context::Background();
  // Held by pointer so that a test can take Redis away in mid-run by resetting it, while the
  // client stays.
  std::unique_ptr<testing::RedisServer> redis_server_;
  std::shared_ptr<store::redis::Client> redis_;
  std::function<void()> close_redis_;
  std::unique_ptr<testing::PlatformStack> platform_;
  std::unique_ptr<testing::MosquittoServer> broker_;
  std::shared_ptr<mq::MQ> mq_, listener_;
  std::function<void()> close_mq_, close_listener_;
  // Filled by the listener's handlers. Members are destroyed in reverse order, so the inbox goes
  // before listener_; TearDown has closed the listener by then.
  Inbox inbox_;
  std::shared_ptr<Task> task_;
  std::shared_ptr<TaskWarningHooks> hooks_;
  std::unique_ptr<pipeline::Handler> handler_;
};

// One delivery and then silence: after the period of one second the no-data warning goes out
// twice, once per topic. The rule id "m1:d1:temp:timeout" shows that the tag's own setting raised
// it, not a rule of the rule service.
TEST_F(SupervisionTest, ASilentTagRaisesAnAlertOnBothTopicsWithOneBodyAndId) {
  Deliver("p1", "d1", {{"temp", 20.0}});
  auto stored = inbox_.WaitFor("warningStorage/p1/m1/d1", "m1:d1:temp:timeout");
  ASSERT_TRUE(stored.has_value());
  auto alert = inbox_.WaitFor("warning/p1/m1/d1", "m1:d1:temp:timeout");
  ASSERT_TRUE(alert.has_value());
  // Compares the whole JSON values, so the generated id must be the same on both topics too.
  EXPECT_EQ(*stored, *alert) << "one body, one id";

  const json::Object& body = stored->as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body) keys.push_back(key);
  // The complete list of keys in iteration order: a field added, dropped or renamed fails here,
  // even if its value is not checked below.
  EXPECT_EQ(keys, (std::vector<std::string>{"alert", "audio", "department", "desc", "fields", "handle", "id",
                                            "interval", "level", "parent", "processed", "ruleid", "status", "table",
                                            "tableData", "time", "timesOfPlay", "type", "uid", "warnTag"}));
  const std::string& id = body.at("id").as_string();
  // The id differs from run to run, so only its form is checked: 24 lower-case hexadecimal digits.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(body.at("type"), json::Value("fault"));
  EXPECT_EQ(body.at("status"), json::Value("未确认"));
  EXPECT_EQ(body.at("processed"), json::Value("未处理"));
  EXPECT_EQ(body.at("desc"), json::Value("Boiler 1 temperature silent"));
  EXPECT_EQ(body.at("level"), json::Value("一般"));
  // Empty lists are published as empty arrays, and further down the fields without a value are
  // still present in the body.
  EXPECT_EQ(body.at("parent"), json::Value(json::Array{}));
  EXPECT_EQ(body.at("fields"), json::Value(json::Array{}));
  EXPECT_EQ(body.at("department"),
            json::Value(json::Array{json::MakeObject({{"id", "ops"}, {"name", "Operations"}, {"uid", "ops"}})}))
      << "the departments of the device's department field, named";
  EXPECT_EQ(body.at("table"), json::Value(json::MakeObject({{"id", "m1"}, {"title", "Boiler"}})));
  EXPECT_EQ(body.at("tableData"), json::Value(json::MakeObject({{"id", "d1"}, {"name", "Boiler 1"}})));
  EXPECT_EQ(body.at("time"), json::Value(""));
  EXPECT_EQ(body.at("interval"), json::Value(0.0));
  EXPECT_EQ(body.at("handle"), json::Value(true));
  EXPECT_EQ(body.at("alert"), json::Value(true));
  EXPECT_EQ(body.at("warnTag"), json::Value());
  EXPECT_EQ(body.at("timesOfPlay"), json::Value());
}

TEST_F(SupervisionTest, AnUnchangedValueRaisesASameValueWarningWithTheTagAndItsLastValue) {
  // Deliver keeps no last value, so one is placed by hand under model|device|tag. The 3.0
  // delivered next equals it, and the tag counts as unchanged.
  task_->caches().tag_values->Store("p1", "m1|d1|level", 3.0);
  Deliver("p1", "d1", {{"level", 3.0}});
  auto stored = inbox_.WaitFor("warningStorage/p1/m1/d1", "m1:d1:level:sameValue");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored->Find("type"), json::Value("notice"));
  // Unlike the no-data warning of the test above, whose alert is true.
  EXPECT_EQ(*stored->Find("alert"), json::Value(false));
  EXPECT_EQ(*stored->Find("department"),
            json::Value(json::Array{json::MakeObject({{"id", "ops"}, {"name", "Operations"}, {"uid", "ops"}})}))
      << "the device's own department ids";
  const json::Value& fields = *stored->Find("fields");
  ASSERT_TRUE(fields.is_array());
  ASSERT_EQ(fields.as_array().size(), 1u);
  EXPECT_EQ(*fields.as_array()[0].Find("id"), json::Value("level"));
  EXPECT_EQ(*fields.as_array()[0].Find("value"), json::Value(3.0));
}

// Uses Handle, not Deliver, because each message must be compared with the one before it, and only
// the handler keeps that value.
TEST_F(SupervisionTest, ATextThatChangesNeverRaisesASameValueWarningAndOneThatStaysDoes) {
  ::computed::testing::LogCapture log(log::Level::kInfo);
  // Both supervisions have a period of one second: d1's mode changes with
  // every message, d2's stays.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Three seconds at 200 ms a round give up to 15 messages per device over about three periods.
  // Even rounds send "auto" and odd ones "manual", so d1 never repeats a value.
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    Handle("p1", "d1", {{"mode", json::Value(i % 2 == 0 ? "auto" : "manual")}});
    Handle("p1", "d2", {{"mode", json::Value("auto")}});
    std::this_thread::sleep_for(200ms);
  }
  // A short wait is enough: the loop has already outlasted the period, so a wrong warning would
  // have been raised during it.
  EXPECT_FALSE(inbox_.WaitFor("warningStorage/p1/m1/d1", "m1:d1:mode:sameValue", 100ms).has_value())
      << "a text that changes never warns";
  for (const auto& line : log.Records()) {
    EXPECT_NE(line.level, "error") << "text values are no error: " << line.message;
  }
  auto constant = inbox_.WaitFor("warningStorage/p1/m1/d2", "m1:d2:mode:sameValue");
  ASSERT_TRUE(constant.has_value()) << "a text that stays the same warns";
  const json::Value& fields = *constant->Find("fields");
  ASSERT_TRUE(fields.is_array());
  ASSERT_EQ(fields.as_array().size(), 1u) << "the tag with its last value";
  EXPECT_EQ(*fields.as_array()[0].Find("id"), json::Value("mode"));
  EXPECT_EQ(*fields.as_array()[0].Find("value"), json::Value("auto"));
}

TEST_F(SupervisionTest, ARuleServiceRuleWinsOverTheTagsOwnSetting) {
  // The tag's own setting has a period of 100 s; the rule's is 1 s.
  Deliver("p1", "d1", {{"press", 1.5}, {"flow", 2.0}});
  // The id tells who raised the warning: "r-press" is the rule's, while the tag's own setting
  // would give "m1:d1:press:timeout".
  auto stored = inbox_.WaitFor("warningStorage/p1/m1/d1", "r-press:timeout");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored->Find("desc"), json::Value("Boiler 1 pressure silent"));
  EXPECT_EQ(*stored->Find("level"), json::Value("严重"));
  // The supervision is still found after its warning: firing does not end it.
  EXPECT_EQ(task_->supervisor().Find(Kind::kNoData, "p1:m1:d1:press")->period_seconds, 1);
  EXPECT_EQ(task_->supervisor().Find(Kind::kNoData, "p1:m1:d1:flow"), nullptr)
      << "a setting marked global defers to the rule service";
}

// Waits until the no-data supervision under `key` satisfies `done`.
template <class Done>
bool WaitUntil(Task& task, const std::string& key, Done done) {
  // The bound is real time, whatever the manual clocks say; it covers several one-second firings.
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < give_up) {
    // Find gives null when nothing runs under the key, and `done` receives that null. A predicate
    // that reads a field must check for it first, and one that waits for the end tests for it.
    if (done(task.supervisor().Find(Kind::kNoData, key))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each firing looks the rule up again, so a running supervision can change hands: from the rule's
// period of 1 s to the tag's own 100 s.
TEST_F(SupervisionTest, ADeletedRuleLeavesTheTagToItsOwnSettingAtTheNextFiring) {
  Deliver("p1", "d1", {{"press", 1.5}});
  ASSERT_TRUE(inbox_.WaitFor("warningStorage/p1/m1/d1", "r-press:timeout").has_value());
  ASSERT_TRUE(platform_->client()->DeleteRule(ctx_, "p1", "r-press").ok());
  // Expiry alone does not remove the old list: a stale list still answers while a refresh runs.
  // The first firing after this may therefore still see the deleted rule, which is why the test
  // polls instead of checking one firing.
  rule_clock_->Advance(61s);  // the cached rule list has expired
  EXPECT_TRUE(WaitUntil(*task_, "p1:m1:d1:press", [](const std::shared_ptr<Supervision>& running) {
    return running && running->period_seconds == 100;
  })) << "the tag's own setting, with its period of 100 s, took over";
}

TEST_F(SupervisionTest, ARestrainedDeviceEndsItsSupervisionSilently) {
  Deliver("p1", "d3", {{"temp", 20.0}});
  // Shows that the supervision did start. Without this, the null awaited next would also fit a tag
  // that was never supervised.
  ASSERT_NE(task_->supervisor().Find(Kind::kNoData, "p1:m1:d3:temp"), nullptr);
  EXPECT_TRUE(WaitUntil(*task_, "p1:m1:d3:temp", [](const auto& running) { return running == nullptr; }));
  // The supervision has already ended, so 100 ms only allows for a message still on its way.
  EXPECT_FALSE(inbox_.WaitFor("warningStorage/p1/m1/d3", "m1:d3:temp:timeout", 100ms).has_value());
}

// The sweep compares the stored time of each last value with the present and starts a no-data
// supervision where the value is too old or absent. No message is delivered in this test.
TEST_F(SupervisionTest, TheSweepSupervisesADeviceWhoseLastValueIsOld) {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The hash holds one field per device|tag, with its time in milliseconds. 3'600'000 ms is an
  // hour: d2's value is an hour old, and d1's lies an hour ahead, so it stays young however slowly
  // the test runs.
  ASSERT_TRUE(redis_->HSet(ctx_, "p1:m1:data",
                           store::redis::FieldValues{{"d2|temp", util::Format("{\"time\":%d}", now_ms - 3'600'000)},
                                                     {"d1|temp", util::Format("{\"time\":%d}", now_ms + 3'600'000)}})
                  .ok());
  ASSERT_TRUE(task_->updateOnlineStatus().ok());
  EXPECT_NE(task_->supervisor().Find(Kind::kNoData, "p1:m1:d2:temp"), nullptr) << "its last value is old";
  EXPECT_EQ(task_->supervisor().Find(Kind::kNoData, "p1:m1:d1:temp"), nullptr) << "its last value is young";
  EXPECT_NE(task_->supervisor().Find(Kind::kNoData, "p1:m1:d1:press"), nullptr) << "no stored value at all";
  EXPECT_EQ(task_->supervisor().Find(Kind::kSameValue, "p1:m1:d2:level"), nullptr) << "the sweep starts no-data only";
  // A supervision started by the sweep warns like one started by data.
  EXPECT_TRUE(inbox_.WaitFor("warningStorage/p1/m1/d2", "m1:d2:temp:timeout").has_value());
}

// The periods tell the two candidates apart: 2 s can only come from the rule that names device 7.
// A lookup that missed the rule because the id is a number would fall back to the tag's setting.
TEST_F(SupervisionTest, TheSweepFindsTheDeviceLevelRuleOfANumericDeviceId) {
  ASSERT_TRUE(task_->updateOnlineStatus().ok());
  auto running = task_->supervisor().Find(Kind::kNoData, "p1:m1:7:temp");
  ASSERT_NE(running, nullptr) << "device 7 has no stored value: supervised";
  EXPECT_EQ(running->period_seconds, 2) << "the rule naming device 7, not the tag's own setting";
}

// A failed read must not pass for an absent value. An absent one starts a supervision, so mixing
// them up would raise a warning for every supervised tag whenever Redis is down.
TEST_F(SupervisionTest, TheSweepStartsNothingOnAFailedReadOfTheLastValues) {
  // Models, devices and rules come from the platform; only the last values
  // are read from Redis, which is gone.
  redis_server_.reset();
  // The sweep as a whole still succeeds; only the tags it could not judge are left out.
  ASSERT_TRUE(task_->updateOnlineStatus().ok());
  EXPECT_EQ(task_->supervisor().Size(Kind::kNoData), 0u)
      << "a tag whose last value could not be read is left to the next sweep";
}

TEST_F(SupervisionTest, TheSweepDropsTheStoresOfProjectsThatAreGone) {
  const cache::Caches& caches = task_->caches();
  entity::TagEx definition;
  definition.Data.ID = "temp";
  // Both projects get the same entries, so the project name is the only thing that can make the
  // sweep treat them differently. The two stores write their keys differently, with "|" and with
  // "/".
  for (const char* project : {"p1", "gone"}) {
    caches.tag_values->Store(project, "m1|d1|temp", 20.0);
    caches.tags->Store(project, "m1/d1/temp", definition);
  }
  ASSERT_TRUE(task_->updateOnlineStatus().ok());
  EXPECT_FALSE(caches.tag_values->Load("gone", "m1|d1|temp").has_value()) << "the platform lists no project gone";
  EXPECT_FALSE(caches.tags->Load("gone", "m1/d1/temp").has_value());
  EXPECT_TRUE(caches.tag_values->Load("p1", "m1|d1|temp").has_value()) << "p1 is listed";
  EXPECT_TRUE(caches.tags->Load("p1", "m1/d1/temp").has_value());
}

TEST_F(SupervisionTest, ARuleListIsAskedForOnceAMinuteEvenWhenEmpty) {
  // Counts the Query calls the rule service received; each comparison adds 1 or 0.
  auto queries = [&] {
    const json::Value calls = platform_->sim().Calls();
    int count = 0;
    for (const auto& call : calls.as_array()) count += *call.Find("method") == json::Value("/warning.RuleService/Query");
    return count;
  };
  // Leaves out calls made while the fixture was set up.
  platform_->sim().ResetCalls();
  for (int i = 0; i < 3; ++i) {
    // The rule clock stands still, so the list cannot expire between the three lookups. "No rule"
    // is a successful result holding null, not an error.
    auto rule = task_->getRuleSameValueWarn("p1", "m1", json::Value("d1"), "level");
    ASSERT_TRUE(rule.ok()) << rule.error().Text();
    EXPECT_EQ(*rule, nullptr) << "p1 has no same-value rule";
  }
  EXPECT_EQ(queries(), 1) << "the empty list is cached";
}

TEST_F(SupervisionTest, ABadRuleListIsAnErrorWithTheLookupsTextsAndCrashesNothing) {
  auto rule = task_->getRuleTimeoutWarn("p2", "m1", json::Value("d1"), "temp");
  ASSERT_FALSE(rule.ok());
  // The text is built from the outside in: the task's prefix names device and tag, then comes the
  // rule cache's own text for the failed query.
  EXPECT_TRUE(rule.error().Text().starts_with("获取资产(d1)的数据点(temp)长时间不上数报警规则缓存失败:按类型查询事件错误(资产),"))
      << rule.error().Text();
  Deliver("p2", "d1", {{"temp", 1.0}});  // logged, nothing started
  EXPECT_EQ(task_->supervisor().Size(Kind::kNoData), 0u);
}

// The settings are read at the firing, not at the start, so the supervision first appears and then
// ends itself.
TEST_F(SupervisionTest, WarningSettingsOfTheWrongShapeEndTheSupervisionWithoutAWarning) {
  Deliver("p3", "d1", {{"temp", 1.0}});
  ASSERT_NE(task_->supervisor().Find(Kind::kNoData, "p3:m1:d1:temp"), nullptr);
  EXPECT_TRUE(WaitUntil(*task_, "p3:m1:d1:temp", [](const auto& running) { return running == nullptr; }))
      << "ended at its first firing";
  EXPECT_FALSE(inbox_.WaitFor("warningStorage/p3/m1/d1", "m1:d1:temp:timeout", 100ms).has_value());
}

TEST_F(SupervisionTest, AProjectWhosePlatformCallsHangDelaysNoOtherProjectsWarnings) {
  // Eight silent tags of p4, whose every platform call then hangs for a
  // minute (its firings read the project's settings).
  json::Object fields;
  // The tags t1 to t8 make eight supervisions that fall due together, enough to occupy several
  // workers at once.
  for (int i = 1; i <= 8; ++i) fields["t" + std::to_string(i)] = 1.0;
  // Delivered before the fault is set, so that resolving the model, device and tags does not hang
  // as well.
  Deliver("p4", "d1", fields);
  platform_->sim().SetFault(R"({"method": "*", "project": "p4", "delayMs": 60000})");
  std::this_thread::sleep_for(1500ms);  // p4's firings have met the hanging calls

  Deliver("p1", "d1", {{"temp", 20.0}});
  // Five seconds lie far below the fault's 60 s, so a warning that had to wait for one of p4's
  // calls would miss this bound.
  EXPECT_TRUE(inbox_.WaitFor("warningStorage/p1/m1/d1", "m1:d1:temp:timeout", 5s).has_value())
      << "p1's warning, one second after its data, waited for p4's calls";
  EXPECT_TRUE(inbox_.WaitFor("warningStorage/p4/m1/d1", "m1:d1:t1:timeout", 5s).has_value())
      << "p4 warns too, its settings call cut short by the firing's deadline";
  platform_->sim().ClearFaults();
}

// The cached tag record must expire at a fixed age. If each lookup renewed it, the firings, which
// come more often than the ten-second steps, would keep the old setting alive and the final wait
// would fail.
TEST_F(SupervisionTest, AChangedTagSettingReachesARunningSupervisionWithinOneLifetime) {
  Deliver("p1", "d1", {{"temp", 20.0}});
  ASSERT_TRUE(inbox_.WaitFor("warningStorage/p1/m1/d1", "m1:d1:temp:timeout").has_value());
  // The platform drops the tag's no-data setting, and with it the model
  // record in Redis.
  ASSERT_TRUE(redis_
                  ->HSet(ctx_, "p1:table",
                         store::redis::FieldValues{
                             {"m1", R"({"id":"m1","title":"Boiler","device":{"tags":[{"id":"temp","type":"number"}]}})"}})
                  .ok());
  // The supervision looks its tag up at every firing, once a second: a
  // minute of cache time passes in steps of ten seconds.
  for (int step = 0; step < 7; ++step) {
    // Seven steps make 70 s of cache time, past the minute. The real pause of 1.2 s exceeds the
    // one-second period, so a firing falls due within every step.
    cache_clock_->Advance(10s);
    std::this_thread::sleep_for(1200ms);
  }
  EXPECT_TRUE(WaitUntil(*task_, "p1:m1:d1:temp", [](const auto& running) { return running == nullptr; }))
      << "the supervision still runs on the tag's old setting";
}

TEST_F(SupervisionTest, NoRecoveryIsPublishedUnlessAskedFor) {
  Deliver("p1", "d1", {{"temp", 20.0}});
  ASSERT_TRUE(inbox_.WaitFor("warningStorage/p1/m1/d1", "m1:d1:temp:timeout").has_value());
  Deliver("p1", "d1", {{"temp", 21.0}});
  // The tag has sent again, which is what would bring a recovery if it were switched on; the
  // listener is subscribed to that topic as well.
  EXPECT_FALSE(inbox_.WaitFor("warningRecovery/p1/m1/d1", "m1:d1:temp:timeout", 500ms).has_value());
}

// The same service with recovery records switched on.
class SupervisionWithRecoveryTest : public SupervisionTest {
 protected:
  void Tune(TaskDeps& deps) override { deps.recovery = true; }
};

// The two cases recover for different reasons: temp by sending at all, even the same 20.0, and
// level only by leaving the value 3.0 it was warned about.
TEST_F(SupervisionWithRecoveryTest, ATagThatSendsAgainOrChangesRecoversOnceFromItsWarning) {
  const std::string warnings = "warningStorage/p1/m1/d1", recoveries = "warningRecovery/p1/m1/d1";
  struct Case {
    const char* tag;
    const char* rule_id;
    json::Value first, next;
  };
  for (const Case& c : {Case{"temp", "m1:d1:temp:timeout", 20.0, 20.0}, Case{"level", "m1:d1:level:sameValue", 3.0, 4.0}}) {
    SCOPED_TRACE(c.tag);
    // Matters for level, whose first value 3.0 must equal the stored one to raise a warning. For
    // temp the stored value plays no part in the silence.
    task_->caches().tag_values->Store("p1", std::string("m1|d1|") + c.tag, 3.0);
    Deliver("p1", "d1", {{c.tag, c.first}});
    auto warning = inbox_.WaitFor(warnings, c.rule_id);
    ASSERT_TRUE(warning.has_value());
    Deliver("p1", "d1", {{c.tag, c.next}});
    // A further message that also counts as recovered: level goes on from 4.0 to 5.0 and temp
    // repeats 20.0. It must not bring a second record.
    Deliver("p1", "d1", {{c.tag, c.next == json::Value(4.0) ? json::Value(5.0) : c.next}});
    auto recovered = inbox_.WaitFor(recoveries, c.rule_id);
    ASSERT_TRUE(recovered.has_value()) << "no recovery record";
    EXPECT_EQ(*recovered->Find("id"), *warning->Find("id")) << "names the warning it clears";
    EXPECT_EQ(*recovered->Find("tag"), json::Value(c.tag));
    EXPECT_TRUE(recovered->Find("time")->is_number());
    // Leaves time for a surplus record to arrive before counting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inbox_.Count(recoveries, c.rule_id), 1) << "one record per warning, not per message";
  }
}

// The service on a monotonic clock the test moves and a system clock the
// test sets.
class SupervisionOnManualClocksTest : public SupervisionTest {
 protected:
  // Periods then pass only through Pass, while the system time can jump without moving them.
  void Tune(TaskDeps& deps) override {
    deps.clock = monotonic_;
    deps.wall_clock = system_;
  }
  // Moves the monotonic clock and lets every firing that falls due finish.
  void Pass(std::chrono::milliseconds step) {
    // The clock is waited for before the timers: asked too early, the timers could look idle
    // because a due firing had not reached them yet.
    monotonic_->Advance(step);
    ASSERT_TRUE(monotonic_->WaitIdle());
    ASSERT_TRUE(task_->timers().WaitIdle());
  }
  // Starts at 1000 s, a value unrelated to the system time, so mixing up the two clocks would
  // show.
  std::shared_ptr<store::cron::ManualClock> monotonic_ =
      std::make_shared<store::cron::ManualClock>(TimePoint(std::chrono::seconds(1000)));
  std::shared_ptr<store::cron::ManualClock> system_ =
      std::make_shared<store::cron::ManualClock>(std::chrono::system_clock::now());
};

// The silence of a tag must be measured on the monotonic clock. It runs from 1000 s to 1004 s
// here, while the system time jumps back one hour and then forward two.
TEST_F(SupervisionOnManualClocksTest, SettingTheSystemTimeNeitherSilencesNorInventsWarnings) {
  const std::string topic = "warningStorage/p1/m1/d1", rule = "m1:d1:temp:timeout";
  Deliver("p1", "d1", {{"temp", 20.0}});
  system_->Advance(-1h);
  // Reaches 1001 s, one full period after the data: the first warning is due although the system
  // time now lies before the delivery.
  Pass(1s);
  ASSERT_TRUE(inbox_.WaitFor(topic, rule, 5s).has_value()) << "the system time set back an hour silenced the tag";
  // Data every half period, and the system time set an hour ahead.
  for (int i = 0; i < 4; ++i) {
    // Data arrives at 1001, 1001.5, 1002 and 1002.5 s, so it is never older than 0.5 s when the
    // clock moves on, within the period of 1 s.
    Deliver("p1", "d1", {{"temp", 20.0}});
    // Two hours forward from one hour back leaves the system time an hour ahead. Measured by it,
    // the data would look an hour or more old.
    if (i == 0) system_->Advance(2h);
    Pass(500ms);
  }
  // The clocks are manual, but the broker delivers in real time, so the count needs a real pause.
  std::this_thread::sleep_for(300ms);  // a warning would be on its way
  EXPECT_EQ(inbox_.Count(topic, rule), 1) << "the system time set ahead warned of a tag that sends";
  // Moves from 1003 to 1004 s, 1.5 s after the last data: the supervision still works, and the
  // count rises from 1 to 2.
  Pass(1s);
  EXPECT_TRUE(inbox_.WaitForCount(topic, rule, 2, 5s)) << "silent for a period: the next warning";
}

}  // namespace
}  // namespace computed::supervise
