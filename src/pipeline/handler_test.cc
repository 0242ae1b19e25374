// The handler over in-memory stand-ins (Redis, broker, platform): no server
// is started. The table pins the results of computed tags in the three
// languages, so that any change to how they are prepared or evaluated shows
// as a changed output.

#include "pipeline/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cache/caches.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/cron/clock.h"
#include "support/captured_log.h"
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
  explicit InMemoryHandler(const std::string& computed_tags,
                           const std::string& device_record = R"({"id":"d1","name":"Pump 1"})",
                           expr::formula::Options formula = {}) {
    redis_->PutField(std::string(kProject) + ":table", kModel, ModelRecord(computed_tags));
    redis_->PutField(std::string(kProject) + ":" + kModel, kDevice, device_record);
    caches_ = cache::NewCaches(redis_, std::make_shared<testing::NoPlatform>(), cache_clock_);
    handler_ =
        std::make_unique<Handler>(HandlerDeps{.mq = broker_, .redis = redis_, .caches = caches_, .formula = formula});
  }

  testing::MemoryRedis& redis() { return *redis_; }
  store::cron::ManualClock& cache_clock() { return *cache_clock_; }

  // Handles a message of `fields`; the fields of what it published (one
  // output at most), as JSON text, or "" when nothing was published.
  std::string Handle(const std::string& fields) {
    entity::DataMessage message;
    const std::string payload = R"({"fields":)" + fields + R"(,"time":)" + std::to_string(kTime) + "}";
    EXPECT_TRUE(json::Unmarshal(payload, message).ok()) << payload;
    message.TableID = kModel;
    handler_->Handle(kProject, kDevice, std::move(message));
    auto published = broker_->TakePublished();
    if (published.empty()) return "";
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "data/p1/m1/d1");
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

}  // namespace
}  // namespace computed::pipeline
