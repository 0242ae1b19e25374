// The handler against real mosquitto, redis-server, etcd and platform-sim:
// messages are handed to Handle directly and the outputs read back from the
// broker; the tests feed outputs back in where the service's own
// subscription would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "api/client.h"
#include "cache/caches.h"
#include "config/settings_store.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log_throttle.h"
#include "metrics/service_metrics.h"
#include "mq/mqtt/mqtt_client.h"
#include "support/captured_log.h"
#include "support/closing_listener.h"
#include "pipeline/handler.h"
#include "store/etcd/client.h"
#include "store/redis/new_redis_db.h"
#include "util/worker_pool.h"
#include "support/platform_stack.h"
#include "support/servers.h"

namespace computed::pipeline {
namespace {

using std::chrono::seconds;

constexpr int64_t kNow = 1'800'000'000;  // the handler's wall clock, in seconds

// Output messages received on data/#, in arrival order.
class Outputs {
 public:
  mq::MessageHandler Receiver() {
    return [this](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lock(mutex_);
      received_.push_back({parts, payload});
      changed_.notify_all();
    };
  }
  struct Message {
    std::vector<std::string> topic;
    std::string payload;
  };
  // The next message not yet taken; none after `wait` (generous by default).
  std::optional<Message> Next(std::chrono::milliseconds wait = seconds(15)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return taken_ < received_.size(); })) return std::nullopt;
    return received_[taken_++];
  }
  // Waits until `done` holds for all messages received so far (taken or
  // not); false after `wait`.
  bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds wait = seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return done(received_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> received_;
  size_t taken_ = 0;
};

// What the warning hooks were handed: the resolved tag IDs of each message,
// the latest value of "a" when they were called, and where the definition
// of "a" lives.
class RecordingHooks final : public WarningHooks {
 public:
  explicit RecordingHooks(std::shared_ptr<cache::TagValCache> values) : values_(std::move(values)) {}
  void OnResolvedTags(const util::Context&, const ResolvedTags& tags) override {
    std::vector<std::string> ids;
    for (const auto& [id, tag] : tags.tags) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    const entity::Tag* a = tags.tags.contains("a") ? tags.tags.at("a").get() : nullptr;
    const auto& model_tags = tags.model->Device.Tags;
    const bool a_in_model = a != nullptr && !model_tags.empty() && a >= &model_tags.front() && a <= &model_tags.back();
    calls.push_back({ids, values_->Load(tags.project_id, tags.model->ID + "|" + tags.device_id + "|a"), a, a_in_model});
  }
  struct Call {
    std::vector<std::string> tag_ids;
    std::optional<json::Value> latest_a;
    const entity::Tag* a = nullptr;  // the definition handed over
    bool a_in_model = false;         // ... is the model record's own tag
  };
  std::vector<Call> calls;

 private:
  std::shared_ptr<cache::TagValCache> values_;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"etcd", "redis-server", "mosquitto"}) {
      if (!::computed::testing::HasProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
    redis_server_ = std::make_unique<::computed::testing::RedisServer>();
    auto redis = store::redis::NewRedisDB("", {redis_server_->address()}, "", 4);
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    redis_ = redis->first;
    close_redis_ = redis->second;

    platform_ = std::make_unique<::computed::testing::PlatformStack>(PIPELINE_FIXTURES, "sim-handler");
    if (HasFatalFailure()) return;

    broker_ = std::make_unique<::computed::testing::MosquittoServer>();
    config::MqttConfig mqtt;
    mqtt.Host = "127.0.0.1";
    mqtt.Port = broker_->port();
    mqtt.ConnectTimeout = 5;
    auto publisher = mq::mqtt::NewMQTTClient(mqtt);
    ASSERT_TRUE(publisher.ok()) << publisher.error().Text();
    publisher_ = publisher->first;
    close_publisher_ = publisher->second;
    auto reader = mq::mqtt::NewMQTTClient(mqtt);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    reader_ = reader->first;
    close_reader_ = reader->second;
    ASSERT_TRUE(reader_->Consume(ctx_, {"data", "#"}, 4, outputs_.Receiver()).ok());

    caches_ = cache::NewCaches(redis_, acquire::NewDataAquisitionClient(platform_->client()), clock_);
    hooks_ = std::make_shared<RecordingHooks>(caches_.tag_values);
    handler_ = std::make_unique<Handler>(HandlerDeps{
        .mq = publisher_,
        .redis = redis_,
        .caches = caches_,
        .hooks = hooks_,
        .clock = clock_,
        // The repeated lines of tag resolution on the test's clock, with the
        // period of not-found answers.
        .repeats = std::make_shared<log::LogThrottle>(cache::kNotFoundLifetime,
                                                      [clock = clock_] { return clock->Now().time_since_epoch(); }),
        .steady_clock = clock_,
    });
  }

  void TearDown() override {
    handler_.reset();
    if (close_reader_) close_reader_();
    if (close_publisher_) close_publisher_();
    platform_.reset();
    if (close_redis_) close_redis_();
  }

  void HSet(const std::string& key, const std::string& field, const std::string& value) {
    ASSERT_TRUE(redis_->HSet(ctx_, key, store::redis::FieldValues{{field, value}}).ok());
  }

  // Handles a message of `fields` (JSON) from device `device` of `model`.
  void Handle(const std::string& model, const std::string& device, std::string_view fields, int64_t time = 0) {
    entity::DataMessage message;
    message.TableID = model;
    message.DataID = json::Value(device);
    auto parsed = json::Parse(fields);
    ASSERT_TRUE(parsed && parsed->is_object()) << fields;
    message.Fields = parsed->as_object();
    message.Time = time;
    handler_->Handle("pp", device, std::move(message));
  }

  // The next output, read back as a message; its topic in `topic`.
  std::optional<entity::DataMessage> NextOutput(std::vector<std::string>* topic = nullptr) {
    auto next = outputs_.Next();
    if (!next) return std::nullopt;
    if (topic != nullptr) *topic = next->topic;
    entity::DataMessage message;
    EXPECT_TRUE(json::Unmarshal(next->payload, message).ok()) << next->payload;
    return message;
  }

  // Hands an output back to the handler, as the service's subscription does.
  void FeedBack(const std::vector<std::string>& topic, entity::DataMessage output) {
    ASSERT_EQ(topic.size(), 4u);
    output.TableID = topic[2];
    handler_->Handle(topic[1], topic[3], std::move(output));
  }

  // Asserts that the handler published nothing since the last output: a
  // message that does publish is handled, and its output is the next one.
  void ExpectNothingPublished() {
    Handle("kinds", "d1", R"({"b": 3})");
    auto next = NextOutput();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Fields->count("formula_third"), 1u) << "something was published before";
  }

  const util::Context ctx_ = util::Context::Background();
  std::shared_ptr<store::cron::ManualClock> clock_ =
      std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(kNow)));
  std::unique_ptr<::computed::testing::RedisServer> redis_server_;
  std::shared_ptr<store::redis::Client> redis_;
  std::function<void()> close_redis_;
  std::unique_ptr<::computed::testing::PlatformStack> platform_;
  std::unique_ptr<::computed::testing::MosquittoServer> broker_;
  std::shared_ptr<mq::MQ> publisher_, reader_;
  std::function<void()> close_publisher_, close_reader_;
  Outputs outputs_;
  cache::Caches caches_;
  std::shared_ptr<RecordingHooks> hooks_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(HandlerTest, ThreeLanguagesComputeAndRoundIntoOneOutput) {
  HSet("pp:kinds:data", "d1|r", R"({"value": 10, "time": 1})");
  HSet("pp:kinds:d1:data", "r", R"({"value": 20, "time": 1})");
  ::computed::testing::LogCapture log(log::Level::kInfo);
  Handle("kinds", "d1", R"({"a": 1, "b": 1})", 1'700'000'000'000);

  std::vector<std::string> topic;
  auto output = NextOutput(&topic);
  ASSERT_TRUE(output);
  EXPECT_EQ(topic, (std::vector<std::string>{"data", "pp", "kinds", "d1"}));
  EXPECT_EQ(output->TableID, "kinds");
  EXPECT_EQ(output->DataID, json::Value("d1"));
  EXPECT_EQ(output->Time, 1'700'000'000'000) << "the received time is carried over";
  const json::Object want = json::MakeObject({
      {"rule_pi", 3.14},         // JSON logic, two places from "a"
      {"rule_pi0", 3.142},       // zero places from "b" mean three
      {"formula_third", 0.333},  // a formula, zero places
      {"script_flag", true},     // a boolean is sent unchanged
      {"formula_const", 5.0},    // an input constant
      {"formula_redis", 11.0},   // the formula layout in Redis
      {"rule_redis", 21.0},      // the JSON-logic layout in Redis
  });
  EXPECT_EQ(*output->Fields, want) << "formula_missing and rule_bad are left out";

  auto warnings = log.At("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Redis批量查询tag最新数据失败:redis: nil reply");
  auto errors = log.At("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("动态属性计算规则计算公式计算失败(panic)模型[kinds],资产[d1]的规则填写错误:"))
      << errors[0];
}

TEST_F(HandlerTest, HooksSeeResolvedTagsBeforeTheLatestValuesAreStored) {
  Handle("kinds", "d2", R"({"a": 1, "unknown": 2})");
  Handle("kinds", "d2", R"({"a": 4})");
  ASSERT_EQ(hooks_->calls.size(), 2u);
  EXPECT_EQ(hooks_->calls[0].tag_ids, std::vector<std::string>{"a"}) << "an unresolved field is not handed over";
  EXPECT_EQ(hooks_->calls[0].latest_a, std::nullopt);
  EXPECT_EQ(hooks_->calls[1].latest_a, json::Value(1.0)) << "the value before this message";
}

// A driver that sends ever new field names, none of them a tag of the
// device, leaves nothing behind in the store of latest values.
TEST_F(HandlerTest, FieldsThatAreNoTagOfTheDeviceAreNotKeptAsLatestValues) {
  ::computed::testing::LogCapture log(log::Level::kError);  // spares the unresolved fields' warnings
  Handle("kinds", "d1", R"({"a": 1})");
  ASSERT_TRUE(caches_.tag_values->Load("pp", "kinds|d1|a").has_value()) << "a tag of the device is kept";
  const size_t entries = caches_.tag_values->Size("pp");
  constexpr int kNames = 100'000, kNamesPerMessage = 1'000;
  for (int first = 0; first < kNames; first += kNamesPerMessage) {
    std::string fields = "{";
    for (int i = first; i < first + kNamesPerMessage; ++i) {
      if (i != first) fields += ",";
      fields += "\"churn" + std::to_string(i) + "\": " + std::to_string(i);
    }
    Handle("kinds", "d1", fields + "}");
  }
  for (int i = 0; i < kNames; i += 999) {
    ASSERT_FALSE(caches_.tag_values->Load("pp", "kinds|d1|churn" + std::to_string(i)).has_value()) << i;
  }
  EXPECT_EQ(caches_.tag_values->Size("pp"), entries);
}

// Every device's tags are resolved again every 100 seconds: a copy per
// device and tag, kept by the reuse store and by supervisions, cost a few
// KiB per supervised tag and fragmented the heap over hours.
TEST_F(HandlerTest, ResolvedTagsShareTheModelsDefinitionRatherThanCopyIt) {
  Handle("kinds", "d1", R"({"a": 1})");
  Handle("kinds", "d1", R"({"a": 2})");
  ASSERT_EQ(hooks_->calls.size(), 2u);
  EXPECT_TRUE(hooks_->calls[0].a_in_model) << "resolved: the model record's own tag";
  EXPECT_EQ(hooks_->calls[1].a, hooks_->calls[0].a) << "reused: the same definition again";
}

TEST_F(HandlerTest, DeviceTagOverridesTheModelsAndTimeZeroTakesTheClock) {
  Handle("kinds", "d2", R"({"a": 1})");
  auto output = NextOutput();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->Fields->at("rule_pi"), json::Value(100.0));
  EXPECT_EQ(output->Time, kNow * 1000);
}

TEST_F(HandlerTest, MessagesThatConcernNoComputedTagPublishNothing) {
  ::computed::testing::LogCapture log(log::Level::kInfo);
  Handle("kinds", "d1", R"({"z": 5})");
  entity::DataMessage online;
  online.TableID = "kinds";
  online.Fields = json::MakeObject({{"a", 1.0}});
  online.OnlineType = "online";
  handler_->Handle("pp", "d1", online);
  ExpectNothingPublished();
  EXPECT_TRUE(log.At("warning").empty());
  EXPECT_TRUE(log.At("error").empty());
}

TEST_F(HandlerTest, OnlineVariablesAgainstTheStoredTime) {
  const std::string thirty_seconds_ago = std::to_string((kNow - 30) * 1000);
  struct Case {
    std::string device;
    bool b_online;
  };
  const Case cases[] = {{"o1", false}, {"o2", true}, {"o3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    HSet("pp:online:data", c.device + "|b", R"({"value": 1, "time": )" + thirty_seconds_ago + "}");
    Handle("online", c.device, R"({"a": 1})");
    auto output = NextOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(*output->Fields,
              json::MakeObject({{"b_online", json::Value(c.b_online)}, {"a_online", json::Value(true)}}));
  }
}

TEST_F(HandlerTest, MappedFieldTakesTheDecimalPlacesOfItsSourceUnlessItDoesNotExtend) {
  entity::DataMessage message;
  message.TableID = "mapped";
  message.Fields = json::MakeObject({{"m", 1.0}, {"n", 1.0}});
  message.Source = "mapping";
  const entity::MappingSetting source{.TableID = "kinds", .DataID = json::Value("d1"), .TagID = "src4"};
  message.Mapping = std::map<std::string, entity::MappingSetting>{{"m", source}, {"n", source}};
  handler_->Handle("pp", "g1", message);
  auto output = NextOutput();
  ASSERT_TRUE(output);
  EXPECT_EQ(*output->Fields, json::MakeObject({{"cm", 0.3333}, {"cn", 0.3}}));
}

TEST_F(HandlerTest, ChainOfThreeComputesOverThreeReturningMessages) {
  Handle("chain", "h1", R"({"x": 1})", 1'700'000'000'000);
  const json::Object want[] = {
      json::MakeObject({{"c1", 2.0}}),
      json::MakeObject({{"c2", 4.0}}),
      json::MakeObject({{"c3", 104.0}}),
  };
  for (const json::Object& fields : want) {
    std::vector<std::string> topic;
    auto output = NextOutput(&topic);
    ASSERT_TRUE(output);
    EXPECT_EQ(*output->Fields, fields);
    FeedBack(topic, *output);
  }
  ExpectNothingPublished();
}

TEST_F(HandlerTest, LoopIsStoppedAndLoggedOnce) {
  ::computed::testing::LogCapture log(log::Level::kInfo);
  const uint64_t stopped_before = metrics::Service().loops_stopped.Value();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Handle("loop", "l1", R"({"x": 1})", 1'700'000'000'000 + round);
    const json::Object want[] = {
        json::MakeObject({{"la", 1.0}}),  // "x" triggers first, so "lb" is read from Redis, where it is not
        json::MakeObject({{"lb", 2.0}}),
    };
    std::vector<std::string> topic;
    for (const json::Object& fields : want) {
      auto output = NextOutput(&topic);
      ASSERT_TRUE(output);
      EXPECT_EQ(*output->Fields, fields);
      FeedBack(topic, *output);
    }
    ExpectNothingPublished();
  }
  EXPECT_EQ(metrics::Service().loops_stopped.Value() - stopped_before, 2u);
  auto warnings = log.At("warning");
  ASSERT_EQ(warnings.size(), 1u) << "once per device and period";
  EXPECT_EQ(warnings[0], "项目[pp]、资产编号[l1]的计算点循环引用,已停止计算:la -> lb -> la");
}

TEST_F(HandlerTest, BadInputIsLoggedAndNeverStopsOtherDevices) {
  HSet("pp:kinds:data", "d3|r", "not JSON");
  HSet("pp:kinds:d3:data", "r", R"({"value": "high"})");
  HSet("pp:ghost", "d9", R"({"id": "d9"})");
  HSet("pp:kinds", "dbad", R"({"id": "dbad", "_settings": {"computed": {"tags": {}}}})");
  struct Case {
    std::string name, model, device, fields;
    std::vector<::computed::testing::CapturedLog::Line> want;  // records that begin so, in order
    std::optional<json::Object> sent;  // the results the failures spared
  };
  const Case cases[] = {
      {"device record of the wrong shape from Redis", "kinds", "dbad", R"({"a": 1})",
       {{"error", "资产缓存从Redis获取失败:"}}},
      {"device record of the wrong shape from the platform", "kinds", "typed", R"({"a": 1})",
       {{"error", "资产缓存从Redis获取失败:"}}},
      {"model not found", "ghost", "d9", R"({"a": 1})",
       {{"error", "查询内存中项目[pp]、资产编号[d9]的模型[ghost]信息错误: "}}},
      {"stored values that are not JSON or not numbers", "kinds", "d3", R"({"a": 1})",
       {{"error", "Redis批量查询中查询条件为[HGET pp:kinds:data d3|r]的查询结果解序列化失败:"},
        {"error", "Redis批量查询中查询条件为[HGETALL pp:kinds:d3:data]的查询结果不是数字:该字段不是数字"},
        {"error", "动态属性计算规则计算公式计算失败(panic)模型[kinds],资产[d3]的规则填写错误:"}},
       json::MakeObject({{"formula_const", 5.0}, {"rule_pi", 3.14}, {"script_flag", true}})},
      {"a field that is not a number (kept as a text, which is no error)", "kinds", "d1", R"({"b": "three"})",
       {{"error", "动态属性计算规则计算公式计算失败,模型[kinds],资产[d1]:Undefined variable ‘b’"}},
       json::MakeObject({{"rule_pi0", 0.0}})},  // the rule reads the text as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::computed::testing::LogCapture log(log::Level::kInfo);
    Handle(c.model, c.device, c.fields);
    std::vector<::computed::testing::CapturedLog::Line> errors;
    for (const auto& record : log.Records()) {
      if (record.level == "error") errors.push_back(record);
    }
    ASSERT_EQ(errors.size(), c.want.size()) << (errors.empty() ? "" : errors[0].message);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].message.starts_with(c.want[i].message)) << errors[i].message;
    }
    if (c.sent) {
      auto output = NextOutput();
      ASSERT_TRUE(output);
      EXPECT_EQ(*output->Fields, *c.sent);
    }
  }
  ExpectNothingPublished();
}


// Messages for a device the platform does not know, or with a field that no
// record defines: the platform (or the records) is asked once per not-found
// lifetime, not once per message, and the handler's line is written once
// per lifetime with the same text.
TEST_F(HandlerTest, UnknownDevicesAndFieldsAreLookedUpAndLoggedOncePerLifetime) {
  auto& m = metrics::Service();
  constexpr auto kTag = metrics::Index(metrics::CacheName::kTag);
  struct Case {
    std::string name, device, fields;
    std::string level, line;          // the handler's line: its level and start
    std::function<uint64_t()> asked;  // lookups that went past the memory of answers
  };
  const Case cases[] = {
      {"unknown device", "nobody", R"({"a": 1})", "error", "资产缓存从Redis获取失败:查询接口错误,",
       [&] {
         uint64_t calls = 0;
         const json::Value received = platform_->sim().Calls();
         for (const auto& call : received.as_array()) {
           calls += call.Find("method")->as_string() == "/core.TableDataService/Get";
         }
         return calls;
       }},
      {"unknown field", "d1", R"({"nofield": 1})", "warning", "获取资产(d1)的数据点(nofield)缓存失败:",
       // Resolutions from the model and device records, each of which fails.
       [&] { return m.cache_failed[kTag].Value() - m.cache_not_found[kTag].Value(); }},
  };
  constexpr int kMessages = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle("kinds", "d1", R"({"a": 1})");  // model and d1 in memory
    ::computed::testing::LogCapture log(log::Level::kInfo);
    const uint64_t asked_before = c.asked();
    for (int i = 0; i < kMessages; ++i) Handle("kinds", c.device, c.fields);
    EXPECT_LE(c.asked() - asked_before, 1u) << kMessages << " messages";
    auto lines = log.At(c.level);
    ASSERT_EQ(lines.size(), 1u) << "the first line, the others held back";
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];

    clock_->Advance(cache::kNotFoundLifetime);
    Handle("kinds", c.device, c.fields);
    EXPECT_EQ(c.asked() - asked_before, 2u) << "asked again once the lifetime has passed";
    // The count held back may come in a summary of the repeated lines.
    lines = log.At(c.level);
    std::erase(lines, "repeated log lines held back");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], lines[0]) << "the same text";
    clock_->Advance(seconds(120));  // nothing of this case left in memory
    ASSERT_TRUE(NextOutput());      // of the first message
  }
}

// Messages of device d1 handled on a few threads at a steady rate, as the
// intake hands them over, each with its own time so that its output can be
// told apart: message i carries b = 3i, so its formula_third is i.
class SteadyLoad {
 public:
  static constexpr int64_t kFirstTime = 1'700'000'000'000;

  explicit SteadyLoad(Handler& handler) : handler_(handler) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int64_t i = sent_++;
        workers_.Submit([this, i] {
          entity::DataMessage message;
          message.TableID = "kinds";
          message.DataID = json::Value("d1");
          message.Fields = json::MakeObject({{"b", 3.0 * static_cast<double>(i)}});
          message.Time = kFirstTime + i;
          handler_.Handle("pp", "d1", std::move(message));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~SteadyLoad() { Stop(); }

  // Stops sending, waits for the messages sent to be handled and returns
  // how many there were.
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    workers_.Stop();
    return sent_;
  }

  // What is wrong with the outputs of the `sent` messages among `outputs`:
  // messages without an output, outputs with a wrong result.
  static std::vector<std::string> Problems(const std::vector<Outputs::Message>& outputs, int64_t sent) {
    std::vector<std::string> problems;
    std::vector<bool> seen(static_cast<size_t>(sent), false);
    for (const auto& output : outputs) {
      entity::DataMessage message;
      if (!json::Unmarshal(output.payload, message).ok() || !message.Fields || message.Time < kFirstTime ||
          message.Time >= kFirstTime + sent) {
        continue;
      }
      const int64_t i = message.Time - kFirstTime;
      auto third = message.Fields->find("formula_third");
      if (third == message.Fields->end() || third->second != json::Value(static_cast<double>(i))) {
        problems.push_back("wrong output: " + output.payload);
      }
      seen[static_cast<size_t>(i)] = true;
    }
    for (int64_t i = 0; i < sent; ++i) {
      if (!seen[static_cast<size_t>(i)]) problems.push_back("no output for message " + std::to_string(i));
    }
    return problems;
  }

 private:
  Handler& handler_;
  util::WorkerPool workers_{4};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

// A backend fault while the handler is under a steady load: how it begins
// and ends, how long it lasts, and the error line of a message whose device
// is in no tier that still answers.
class HandlerFaultTest;
struct BackendFault {
  std::string name;
  std::function<void(HandlerFaultTest&)> begin;
  std::function<void(HandlerFaultTest&)> end;
  std::chrono::milliseconds hold;
  std::string device_error;  // the start of the handler's line
};

class HandlerFaultTest : public HandlerTest, public ::testing::WithParamInterface<BackendFault> {
 public:
  ::computed::testing::RedisServer& redis_server() { return *redis_server_; }
  ::computed::testing::PlatformStack& platform() { return *platform_; }
  std::unique_ptr<::computed::testing::ClosingListener> turning_away;
};

// Faults of Redis and of the platform under load: the device held in memory
// keeps being served and every one of its messages is answered; a device
// that must come from the failing backend fails with the handler's line
// meanwhile, and is found again once the backend is back, without a new
// handler. The time from the backend's return to the first such success is
// reported.
TEST_P(HandlerFaultTest, MemoryTierServesThroughTheFaultAndLookupsRecoverAfterIt) {
  const BackendFault& fault = GetParam();
  // No recording hooks: they are not made for concurrent calls.
  handler_ = std::make_unique<Handler>(
      HandlerDeps{.mq = publisher_, .redis = redis_, .caches = caches_, .clock = clock_});
  Handle("kinds", "d1", R"({"b": 3})");  // d1, its model and tag "b" are now in memory
  ASSERT_TRUE(NextOutput());

  SteadyLoad load(*handler_);
  fault.begin(*this);
  {
    ::computed::testing::LogCapture log(log::Level::kInfo);
    Handle("kinds", "d2", R"({"b": 3})");
    std::vector<std::string> errors;
    for (const auto& record : log.Records()) {
      if (record.level == "error") errors.push_back(record.message);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(fault.device_error)) << errors[0];
  }
  std::this_thread::sleep_for(fault.hold);
  fault.end(*this);

  const auto back = std::chrono::steady_clock::now();
  const int64_t probe_time = 1'600'000'000'000;
  std::optional<entity::DataMessage> answer;
  auto find_probe = [&](const std::vector<Outputs::Message>& received) {
    for (auto it = received.rbegin(); it != received.rend(); ++it) {  // among the outputs of the load
      entity::DataMessage message;
      if (json::Unmarshal(it->payload, message).ok() && message.Time == probe_time) {
        answer = message;
        return true;
      }
    }
    return false;
  };
  while (!answer && std::chrono::steady_clock::now() - back < seconds(20)) {
    Handle("kinds", "d2", R"({"b": 6})", probe_time);
    outputs_.WaitUntil(find_probe, std::chrono::milliseconds(500));  // a failed look-up publishes nothing
  }
  const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  ASSERT_TRUE(answer) << "no lookup of d2 succeeded within 20 s of the backend's return";
  EXPECT_EQ(answer->Fields->at("formula_third"), json::Value(2.0));
  std::cout << "[ recovery ] " << fault.name << ": d2 found " << recovery.count() << " ms after the backend's return\n";
  RecordProperty("recovery_ms", static_cast<int>(recovery.count()));

  const int64_t sent = load.Stop();
  std::vector<std::string> problems;
  outputs_.WaitUntil([&](const std::vector<Outputs::Message>& received) {
    problems = SteadyLoad::Problems(received, sent);
    return problems.empty();
  });
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems with the " << sent
                                << " messages of d1, the first: " << problems.front();
}

const std::string kRedisDeviceError = "资产缓存从Redis获取失败:查询内存数据库错误,";

INSTANTIATE_TEST_SUITE_P(
    Backends, HandlerFaultTest,
    ::testing::Values(
        BackendFault{.name = "redis restarted",
                     .begin = [](HandlerFaultTest& t) { t.redis_server().Stop(); },
                     .end = [](HandlerFaultTest& t) { t.redis_server().Start(); },
                     .hold = std::chrono::milliseconds(0),
                     .device_error = kRedisDeviceError},
        BackendFault{.name = "redis turning connections away",
                     .begin =
                         [](HandlerFaultTest& t) {
                           t.redis_server().Stop();
                           t.turning_away = std::make_unique<::computed::testing::ClosingListener>(t.redis_server().port());
                         },
                     .end =
                         [](HandlerFaultTest& t) {
                           EXPECT_GT(t.turning_away->accepted(), 0) << "the handler never came";
                           t.turning_away.reset();
                           t.redis_server().Start();
                         },
                     .hold = std::chrono::seconds(2),
                     .device_error = kRedisDeviceError},
        BackendFault{.name = "platform moved to other ports",
                     .begin = [](HandlerFaultTest& t) { t.platform().sim().Stop(); },
                     .end = [](HandlerFaultTest& t) { t.platform().sim().StartOnNewPorts(); },
                     .hold = std::chrono::seconds(1),
                     .device_error = "资产缓存从Redis获取失败:查询接口错误,"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// A platform that answers later than the handler's call time-out holds the
// handler no longer than that time-out (shorter here than the API client's
// own 5 s deadline), whether the call waits for a token or for a record; and
// lookups succeed again once the platform answers in time.
TEST_F(HandlerTest, PlatformSlowerThanTheCallTimeOutReleasesTheHandler) {
  handler_ = std::make_unique<Handler>(HandlerDeps{.mq = publisher_,
                                                   .redis = redis_,
                                                   .caches = caches_,
                                                   .clock = clock_,
                                                   .call_timeout = std::chrono::milliseconds(500)});
  struct Case {
    std::string name;
    std::string device;  // in no cache yet
    bool warm_token;     // a call before the fault fetches the token
  };
  const Case cases[] = {{"waiting for the token", "d2", false}, {"waiting for the record", "d3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.warm_token) {
      Handle("kinds", "d1", R"({"b": 3})");
      ASSERT_TRUE(NextOutput());
    }
    platform_->sim().SetFault(R"({"method": "*", "delayMs": 30000})");
    {
      ::computed::testing::LogCapture log(log::Level::kInfo);
      const auto start = std::chrono::steady_clock::now();
      Handle("kinds", c.device, R"({"b": 3})");
      const auto held = std::chrono::steady_clock::now() - start;
      EXPECT_LT(held, seconds(5)) << "the handler waited for the API client's deadline, not its own";
      auto errors = log.At("error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("资产缓存从Redis获取失败:查询接口错误,")) << errors[0];
      EXPECT_NE(errors[0].find("DeadlineExceeded"), std::string::npos) << errors[0];
    }
    platform_->sim().ClearFaults();
    Handle("kinds", c.device, R"({"b": 3})");
    auto output = NextOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->DataID, json::Value(c.device));
    EXPECT_EQ(output->Fields->at("formula_third"), json::Value(1.0));
  }
}

}  // namespace
}  // namespace computed::pipeline
