// The handler over in-memory stand-ins (Redis, broker, platform): no server
// is started. The table pins the results of computed tags in the three
// languages, so that any change to how they are prepared or evaluated shows
// as a changed output.

#include "pipeline/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cache/caches.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log_throttle.h"
#include "store/cron/clock.h"
#include "support/captured_log.h"
#include "support/log_helpers.h"
#include "support/loopback_mq.h"
#include "support/memory_redis.h"
#include "support/no_platform.h"

namespace computed::pipeline {
namespace {

constexpr char kProject[] = "p1";
constexpr char kModel[] = "m1";
constexpr char kDevice[] = "d1";
constexpr int64_t kTime = 1'700'000'000'000;  // the messages' "time", carried into the outputs

// The model record: device tags a, b (one decimal place), c, s (a text) and
// the given computed tags.
std::string ModelRecord(const std::string& computed_tags) {
  return R"({"id":"m1","device":{"tags":[{"id":"a","type":"number","fixed":1},{"id":"b","type":"number","fixed":1},)"
         R"({"id":"c","type":"number"},{"id":"s","type":"text"}]},"computed":{"tags":[)" +
         computed_tags + "]}}";
}

class InMemoryHandler {
 public:
  // The model and the device in every project of `projects`; repeated log
  // lines are held back for `repeat_period` by log_clock().
  explicit InMemoryHandler(const std::string& computed_tags,
                           const std::string& device_record = R"({"id":"d1","name":"Pump 1"})",
                           expr::formula::Options formula = {},
                           const std::vector<std::string>& projects = {kProject},
                           std::chrono::seconds repeat_period = std::chrono::seconds(60)) {
    for (const std::string& project : projects) {
      redis_->PutField(project + ":table", kModel, ModelRecord(computed_tags));
      redis_->PutField(project + ":" + kModel, kDevice, device_record);
    }
    caches_ = cache::NewCaches(redis_, std::make_shared<testing::NoPlatform>(), cache_clock_);
    auto repeats = std::make_shared<log::LogThrottle>(
        repeat_period, [clock = log_clock_] { return clock->Now().time_since_epoch(); });
    handler_ = std::make_unique<Handler>(HandlerDeps{
        .mq = broker_, .redis = redis_, .caches = caches_, .formula = formula, .repeats = std::move(repeats)});
  }

  testing::MemoryRedis& redis() { return *redis_; }
  store::cron::ManualClock& cache_clock() { return *cache_clock_; }
  store::cron::ManualClock& log_clock() { return *log_clock_; }

  // Handles a message of `fields` (of device d1 in `project`); the fields of
  // what it published (one output at most), as JSON text, or "" when nothing
  // was published.
  std::string Handle(const std::string& fields, const std::string& project = kProject) {
    entity::DataMessage message;
    const std::string payload = R"({"fields":)" + fields + R"(,"time":)" + std::to_string(kTime) + "}";
    EXPECT_TRUE(json::Unmarshal(payload, message).ok()) << payload;
    message.TableID = kModel;
    handler_->Handle(project, kDevice, std::move(message));
    auto published = broker_->TakePublished();
    if (published.empty()) return "";
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "data/" + project + "/m1/d1");
    auto output = json::Parse(published[0].payload);
    EXPECT_TRUE(output.ok() && output->is_object()) << published[0].payload;
    const json::Value* sent = output->Find("fields");
    EXPECT_NE(sent, nullptr);
    std::string text;
    if (sent != nullptr) {
      EXPECT_TRUE(json::AppendValue(text, *sent));
    }
    return text;
  }

 private:
  std::shared_ptr<testing::MemoryRedis> redis_ = std::make_shared<testing::MemoryRedis>();
  std::shared_ptr<testing::LoopbackMQ> broker_ = std::make_shared<testing::LoopbackMQ>();
  std::shared_ptr<store::cron::ManualClock> cache_clock_ =
      std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(std::chrono::hours(1)));
  std::shared_ptr<store::cron::ManualClock> log_clock_ =
      std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(std::chrono::hours(1)));
  cache::Caches caches_;
  std::unique_ptr<Handler> handler_;
};

struct Case {
  const char* name;
  std::string computed_tags;  // of the model
  std::string fields;         // of the message
  std::string want;           // the output's fields; "" for no output
  // Latest values in the shared Redis: tag -> stored record.
  std::vector<std::pair<std::string, std::string>> stored = {};
};

std::string Formula(const std::string& id, const std::string& formula, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","type":"compute","formulaLogic":")" + formula + "\"" + extra + "}";
}
std::string Rule(const std::string& id, const std::string& rule, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","type":"compute","logic":)" + rule + extra + "}";
}
std::string Script(const std::string& id, const std::string& script) {
  return R"({"id":")" + id + R"(","type":"compute","logic":{"type":"jsLogic","jsLogic":")" + script + "\"}}";
}
std::string Stored(double value) { return R"({"value":)" + json::Marshal(json::Value(value)).value() + "}"; }

TEST(HandlerInMemoryTest, ComputedTagsGiveTheirResults) {
  const std::vector<Case> cases = {
      {"formula, places of the triggering field", Formula("f", "{{a}} + {{b}} * 2"), R"({"a":1.5,"b":3})",
       R"({"f":7.5})"},
      {"formula, exact decimals", Formula("f", "{{a}} + {{b}}"), R"({"a":0.1,"b":0.2})", R"({"f":0.3})"},
      {"formula, places of the tag itself", Formula("f", "{{a}} / 3", R"(,"fixed":4)"), R"({"a":1})",
       R"({"f":0.3333})"},
      {"formula, no places (three)", Formula("f", "{{c}} / 3"), R"({"c":2})", R"({"f":0.667})"},
      {"formula, a default and a function", Formula("f", "{{c}} * pi + abs(-1)"), R"({"c":1})", R"({"f":4.142})"},
      {"formula, assignment inside", Formula("f", "x = {{c}} * 2"), R"({"c":21})", R"({"f":42})"},
      {"formula, integer and boolean values", Formula("f", "{{c}} + {{b}}"), R"({"c":true,"b":2})",
       R"({"f":3})"},
      {"formula, a numeric text is read as a number", Formula("f", "{{s}} * 2"), R"({"s":"2.5"})", R"({"f":5})"},
      {"formula, a text that is no number fails", Formula("f", "{{s}} * 2"), R"({"s":"abc"})", ""},
      {"formula, the text of an expression", Formula("f", "{{s}} * 2"), R"({"s":"1+2"})", R"({"f":6})"},
      {"formula, undefined variable", Formula("f", "{{a}} + nothing"), R"({"a":1})", ""},
      {"formula, division by zero", Formula("f", "{{a}} / 0"), R"({"a":1})", ""},
      {"formula, syntax error", Formula("f", "{{a}} +* 2"), R"({"a":1})", ""},
      {"formula, a plain-number placeholder", Formula("f", "{{a}} + {{123}}"), R"({"a":1})", ""},
      {"formula, a node property that is a text", Formula("f", "{{c}} * {{tableData.name}}"), R"({"c":2.5})", ""},
      {"formula, the other variable from Redis", Formula("f", "{{a}} + {{b}}"), R"({"a":1})", R"({"f":3.5})",
       {{"b", Stored(2.5)}}},
      {"formula, the other variable nowhere", Formula("f", "{{a}} + {{b}}"), R"({"a":1})", ""},
      {"formula, not triggered", Formula("f", "{{a}} + {{b}}"), R"({"c":1})", ""},
      {"rule, arithmetic", Rule("r", R"({"*":[{"var":"var.a"},{"var":"var.b"}]})"), R"({"a":1.5,"b":3})",
       R"({"r":4.5})"},
      {"rule, boolean result", Rule("r", R"({">":[{"var":"var.a"},50]})"), R"({"a":64.2})", R"({"r":true})"},
      {"rule, text result", Rule("r", R"({"if":[{">":[{"var":"var.a"},50]},"hot","cold"]})"), R"({"a":12})",
       R"({"r":"cold"})"},
      {"rule, places", Rule("r", R"({"/":[{"var":"var.c"},7]})", R"(,"fixed":2)"), R"({"c":22})",
       R"({"r":3.14})"},
      {"rule, a missing variable from the device hash", Rule("r", R"({"+":[{"var":"var.a"},{"var":"var.b"}]})"),
       R"({"a":1})", R"({"r":3})", {{"b", Stored(2)}}},
      {"rule, a node property", Rule("r", R"({"cat":[{"var":"tableData.name"},"/",{"var":"var.c"}]})"), R"({"c":2})",
       R"({"r":"Pump 1/2"})"},
      {"rule, aborted", Rule("r", R"({"substr":[{"var":"var.a"}]})"), R"({"a":1})", ""},
      {"rule under a type", Rule("r", R"({"type":"jsonlogic","logic":{"-":[{"var":"var.a"},1]}})"),
       R"({"a":2})", R"({"r":1})"},
      {"script", Script("j", "{# {{c}} * 2 + 1 #}"), R"({"c":4})", R"({"j":9})"},
      {"script, online variable", Script("j", "{# {{c}} > 0 && {{c_@online}} #}"), R"({"c":4})", R"({"j":true})"},
      {"two tags, one fails", Formula("f", "{{a}} / 0") + "," + Rule("r", R"({"+":[{"var":"var.a"},1]})"),
       R"({"a":1})", R"({"r":2})"},
      {"an input constant",
       Formula("f", "{{a}} + {{k}}") + R"(,{"id":"k","type":"input","value":10})", R"({"a":1})",
       R"({"f":11})"},
      {"the places carry over to the next tag",
       Formula("f", "{{a}} / 3") + "," + Formula("g", "{{z}} / 3"), R"({"a":1,"z":1})",
       R"({"f":0.3,"g":0.3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryHandler handler(c.computed_tags);
    for (const auto& [tag, record] : c.stored) {
      handler.redis().PutField("p1:m1:d1:data", tag, record);
      handler.redis().PutField("p1:m1:data", "d1|" + tag, record);
    }
    EXPECT_EQ(handler.Handle(c.fields), c.want);
  }
}

// A computed tag that reads another one is evaluated when the first one's
// output comes back; one that reads only its own output is stopped there.
TEST(HandlerInMemoryTest, OutputsThatComeBackFeedTheChain) {
  InMemoryHandler handler(Formula("load", "{{a}} * 2") + "," + Formula("share", "{{load}} / 4") + "," +
                          Formula("again", "{{again}} + {{a}}"));
  EXPECT_EQ(handler.Handle(R"({"a":3})"), R"({"load":6})");
  EXPECT_EQ(handler.Handle(R"({"load":6})"), R"({"share":1.5})");
  EXPECT_EQ(handler.Handle(R"({"share":1.5})"), "");
}

// A definition changed in the shared Redis is used once the record's
// lifetime in memory has passed, and not before.
TEST(HandlerInMemoryTest, AChangedDefinitionIsUsedAfterTheRefresh) {
  InMemoryHandler handler(Formula("f", "{{a}} * 2"));
  EXPECT_EQ(handler.Handle(R"({"a":3})"), R"({"f":6})");
  handler.redis().PutField("p1:table", kModel, ModelRecord(Formula("f", "{{a}} * 10")));
  EXPECT_EQ(handler.Handle(R"({"a":3})"), R"({"f":6})");
  handler.cache_clock().Advance(std::chrono::minutes(10));
  EXPECT_EQ(handler.Handle(R"({"a":3})"), R"({"f":30})");
  handler.redis().PutField("p1:table", kModel, ModelRecord(Rule("f", R"({"+":[{"var":"var.a"},1]})")));
  handler.cache_clock().Advance(std::chrono::minutes(10));
  EXPECT_EQ(handler.Handle(R"({"a":3})"), R"({"f":4})");
}

// A formula beyond its work budget or its length is passed over with the
// bound named in the usual line, as any failing formula is; the other tags
// of the message go on.
TEST(HandlerInMemoryTest, FormulasBeyondTheirBoundsFailWithTheBoundLogged) {
  std::string heavy = "{{a}} * 0";
  for (int i = 0; i < 1000; ++i) heavy += " + (3**62000/7**35000)*(7**35000/3**62000)";
  const struct {
    const char* name;
    std::string formula;
    expr::formula::Options options;
    std::string error;
  } cases[] = {
      {"the heavy formula, default bounds", heavy, {}, "Formula exceeds its work budget of 1000000000"},
      {"a small budget", "{{a}} * 2 + 1", {.max_work = 5}, "Formula exceeds its work budget of 5"},
      // A text value that is an expression takes the statement path.
      {"a formula run from its text", "{{s}} * 2 + 1", {.max_work = 10}, "Formula exceeds its work budget of 10"},
      {"a long formula", "{{a}} + " + std::string(60, ' ') + "1", {.max_length = 64},
       "Formula is longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(log::Level::kInfo);
    InMemoryHandler handler(Formula("f", c.formula) + "," + Formula("g", "{{a}}"), R"({"id":"d1"})", c.options);
    EXPECT_EQ(handler.Handle(R"({"a":1,"s":"1+2"})"), R"({"g":1})");
    EXPECT_EQ(log.At("error"), std::vector<std::string>{"动态属性计算规则计算公式计算失败,模型[m1],资产[d1]:" + c.error});
  }
}

// A driver that sends thousands of made-up field names with every message,
// and computed tags that fail with every message: each kind of line is
// written once per period and project, and the next one written carries the
// count held back; the count of a project that went quiet reaches a summary.
TEST(HandlerInMemoryTest, RepeatedLinesAreWrittenOncePerPeriodAndProject) {
  constexpr int kMessages = 20;
  constexpr int kUnknownFields = 5000;
  constexpr int kHeld = kMessages * kUnknownFields - 1;
  InMemoryHandler handler(Formula("f", "{{a}} / 0") + "," + Formula("g", "{{a}} + {{b}}"),
                          R"({"id":"d1","name":"Pump 1"})", {}, {"p1", "p2"});
  for (const char* project : {"p1", "p2"}) {
    handler.redis().PutField(std::string(project) + ":m1:data", "d1|b", "not JSON");
  }
  // Message m of project p: the field a, which triggers both computed tags,
  // and names no model defines, none twice.
  auto message = [&](const std::string& project, int m) {
    std::string fields = R"({"a":1)";
    for (int i = 0; i < kUnknownFields; ++i) {
      fields += ",\"" + project + "_" + std::to_string(m) + "_" + std::to_string(i) + "\":1";
    }
    return fields + "}";
  };
  ::computed::testing::LogCapture log(log::Level::kInfo);
  // Messages two seconds apart, of both projects.
  for (int m = 0; m < kMessages; ++m) {
    if (m > 0) handler.log_clock().Advance(std::chrono::seconds(2));
    for (const char* project : {"p1", "p2"}) EXPECT_EQ(handler.Handle(message(project, m), project), "");
  }
  // A period after the first, and another period later, a message of p1:
  // p2 has been quiet for a period then.
  handler.log_clock().Advance(std::chrono::seconds(60 - 2 * (kMessages - 1)));
  EXPECT_EQ(handler.Handle(message("p1", kMessages), "p1"), "");
  handler.log_clock().Advance(std::chrono::seconds(60));
  EXPECT_EQ(handler.Handle(message("p1", kMessages + 1), "p1"), "");

  // Each line as "<level> <suppressed or -> <the message's first field name>"
  // for the unknown fields, which tells the project, else "<level>
  // <suppressed or ->"; a summary as "<level> <suppressed> <project>
  // <line>".
  struct Kind {
    const char* name;
    std::string start;              // the message's beginning
    std::vector<std::string> want;  // in order
  };
  const std::string held = std::to_string(kHeld);
  const std::string summary = "repeated log lines held back";
  const Kind kinds[] = {
      {"unknown fields: the first of each project, then one a period later with the count", "获取资产(d1)的数据点(",
       {"warning - p1_0_0", "warning - p2_0_0", "warning " + held + " p1_20_0",
        "warning " + std::to_string(kUnknownFields - 1) + " p1_21_0"}},
      {"a formula that fails", "动态属性计算规则计算公式计算失败,模型[m1],资产[d1]:",
       {"error -", "error -", "error 19", "error -"}},
      {"a stored value that is no JSON, in p1", "Redis批量查询中查询条件为[HGET p1:m1:data d1|b]的查询结果解序列化失败:",
       {"error -", "error 19", "error -"}},
      {"the same in p2", "Redis批量查询中查询条件为[HGET p2:m1:data d1|b]的查询结果解序列化失败:", {"error -"}},
      {"p2 went quiet: its counts reach summaries", summary,
       {"error 19 p2 Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s",
        "error 19 p2 动态属性计算规则计算公式计算失败,模型[%s],资产[%s]:%s",
        "warning " + held + " p2 获取资产(%s)的数据点(%s)缓存失败:%s"}},
  };
  const auto records = log.Fields();
  size_t matched = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::string> got;
    for (const auto& fields : records) {
      auto field = [&](const char* key) {
        const std::string* value = log::testing::FindField(fields, key);
        return value ? *value : std::string("-");
      };
      const std::string msg = field("msg");
      if (!msg.starts_with(kind.start)) continue;
      std::string line = field("level") + " " + field("suppressed");
      if (msg == summary) {
        line += " " + field("project") + " " + field("line");
      } else if (kind.start.starts_with("获取资产")) {
        line += " " + msg.substr(kind.start.size(), msg.find(')', kind.start.size()) - kind.start.size());
      }
      got.push_back(line);
    }
    if (kind.start == summary) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, kind.want);
    matched += got.size();
  }
  EXPECT_EQ(records.size(), matched) << "no other line";
}

}  // namespace
}  // namespace computed::pipeline
