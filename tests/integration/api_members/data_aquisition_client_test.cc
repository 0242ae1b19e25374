// The data-acquisition client over the API client against a real
// platform-sim: every table name and fixed operation reaches its method with
// its request, and its answer is decoded.
#include <functional>

#include "acquire/data_aquisition_client.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json/response_error.h"
#include "platform_fixture.h"
#include "support/acquisition_routes.h"

namespace computed::acquire {
namespace {

// Drives the acquisition client and compares what the simulator recorded with what each test
// expects. SetUp builds `acquire_` on the fixture's API client, so a call passes through both
// clients before it reaches `sim_`. Tests that inspect traffic clear the call log, make one call
// and then read ResourceCalls. Answers are checked either loosely with Matches, which tolerates
// extra object keys, or as exact text or numbers.
class DataAquisitionClientTest : public api::PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the code would go on with a `client_` that was never set.
    if (IsSkipped() || HasFatalFailure()) return;
    acquire_ = NewDataAquisitionClient(client_);
  }
  std::shared_ptr<DataAquisitionClient> acquire_;
};

// Whether `actual` holds `pattern`: an object holds the pattern's keys with
// values that hold theirs, a list as many elements as the pattern's, each
// holding its counterpart; any other value is equal.
bool Matches(const json::Value& actual, const json::Value& pattern) {
  if (pattern.is_object()) {
    if (!actual.is_object()) return false;
    // Only the pattern's keys are looked up, so {"a":1} matches {"a":1,"b":2}, and {} matches any
    // object.
    for (const auto& [key, value] : pattern.as_object()) {
      const json::Value* field = actual.Find(key);
      if (field == nullptr || !Matches(*field, value)) return false;
    }
    return true;
  }
  if (pattern.is_array()) {
    // Unlike objects, lists must agree in length: [1] does not match [1,2]. The size check also
    // keeps the index below in range for both lists.
    if (!actual.is_array() || actual.as_array().size() != pattern.as_array().size()) return false;
    for (size_t i = 0; i < pattern.as_array().size(); ++i) {
      if (!Matches(actual.as_array()[i], pattern.as_array()[i])) return false;
    }
    return true;
  }
  return actual == pattern;
}

std::string Show(const json::Value& value) { return json::Marshal(value).value_or("<not JSON>"); }

TEST_F(DataAquisitionClientTest, EveryOperationSendsItsRequestAndDecodesTheAnswer) {
  for (const testing::Route& route : testing::Routes()) {
    SCOPED_TRACE(route.operation);
    // Clearing the log for each route is what makes the count of exactly one call below hold on
    // every pass.
    sim_->ResetCalls();
    json::Value result;
    util::Status status = route.call(*acquire_, ctx_, &result);

    auto calls = ResourceCalls();
    // Fatal, because the lines after it index `calls[0]`.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(MethodOf(calls[0]), route.method);
    EXPECT_EQ(MetadataOf(calls[0], "x-request-project")->as_string(), "p1");
    // The request's fields, with the JSON of its bytes fields.
    json::Value request = *calls[0].Find("request");
    // A decoded value replaces the field of the same name in the copy, so the table can state a
    // bytes field as plain JSON.
    if (const json::Value* decoded = calls[0].Find("decoded")) {
      for (const auto& [field, value] : decoded->as_object()) request.as_object()[field] = value;
    }
    // Both sides go through Marshal, so the spacing of `route.request` does not matter. Unlike
    // Matches, this comparison fails on an extra field.
    EXPECT_EQ(Show(request), Show(json::Parse(route.request).value())) << "request";

    // The answer column has two uses: text that parses as JSON is a pattern for the result, and
    // text that does not is the exact error expected. An expected error text must therefore not be
    // valid JSON itself.
    auto pattern = json::Parse(route.answer);
    if (!pattern.ok()) {  // a refusal
      ASSERT_FALSE(status.ok()) << Show(result);
      EXPECT_EQ(status.error().Text(), route.answer);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error().Text();
    EXPECT_TRUE(Matches(result, *pattern)) << Show(result) << " does not hold " << route.answer;
  }
}

TEST_F(DataAquisitionClientTest, NamesWithoutARouteCallNothing) {
  const json::Value& data = testing::Data();
  const json::Value& query = testing::QueryDocument();
  // Get and Query return a value or an error, the other operations a bare status; this drops the
  // value so that all fit one function type.
  auto status = [](const auto& outcome) { return outcome ? util::Ok() : util::Status(outcome.error()); };
  // Names are routed per operation: "table" reaches nothing through Update or Replace, yet Get
  // accepts it in a later test. An unrouted name is expected to succeed silently, not to fail.
  const std::function<util::Status(DataAquisitionClient&)> calls[] = {
      [&](auto& c) { return status(c.Get(ctx_, "device", "p1", "d1", {})); },
      [&](auto& c) { return status(c.Query(ctx_, "dept", "p1", query, {})); },
      [&](auto& c) { return c.Post(ctx_, "dept", "p1", data, {}); },
      [&](auto& c) { return c.Update(ctx_, "table", "p1", "m1", data, {}); },
      [&](auto& c) { return c.Replace(ctx_, "table", "p1", "m1", data, {}); },
  };
  for (const auto& call : calls) {
    sim_->ResetCalls();
    EXPECT_TRUE(call(*acquire_).ok());
    auto made = ResourceCalls();
    // `made.front()` is evaluated only when the expectation fails, that is, when the list has an
    // element.
    EXPECT_TRUE(made.empty()) << MethodOf(made.front());
  }
}

TEST_F(DataAquisitionClientTest, QueryPassesTheCountOnlyWhereTheTableDoes) {
  json::Value rules;
  auto rule_count = acquire_->Query(ctx_, "rule", "p1", json::Object{}, &rules);
  ASSERT_TRUE(rule_count.ok()) << rule_count.error().Text();
  EXPECT_GT(*rule_count, 0);
  EXPECT_EQ(static_cast<size_t>(*rule_count), rules.as_array().size());

  json::Value settings;
  auto setting_count = acquire_->Query(ctx_, "setting", "p1", json::Object{}, &settings);
  ASSERT_TRUE(setting_count.ok()) << setting_count.error().Text();
  // Zero here does not mean that no records were found: the call succeeds and `settings` is still
  // filled.
  EXPECT_EQ(*setting_count, 0);
  EXPECT_FALSE(settings.is_null());
}

TEST_F(DataAquisitionClientTest, QueryOptionFiltersAndProjectsTheRecords) {
  struct Case {
    const char* title;
    store::QueryOption option;
    // Compared as exact text, so key order counts. The first case expects `id` although the
    // projection names only `name` and `type`; the second expects an empty list, not null.
    const char* rules;
  } cases[] = {
      {"filter and projection",
       {.Filter = json::MakeObject({{"type", "长时间不上数报警"}}), .Project = store::Projection({"name", "type"})},
       R"([{"id":"r1","name":"温度不上数","type":"长时间不上数报警"}])"},
      {"a filter that matches nothing", {.Filter = json::MakeObject({{"type", "同数报警"}})}, "[]"},
  };
  for (const auto& c : cases) {
    json::Value rules;
    auto count = acquire_->Query(ctx_, "rule", "p1", c.option, &rules);
    ASSERT_TRUE(count.ok()) << c.title << ": " << count.error().Text();
    EXPECT_EQ(json::Marshal(rules).value_or(""), c.rules) << c.title;
  }
}

TEST_F(DataAquisitionClientTest, GetTableReturnsTheModelsJson) {
  auto bytes = acquire_->Get(ctx_, "table", "p1", "m1", {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  // The quotes are part of the search, so an id such as m10 would not satisfy it.
  EXPECT_NE(bytes->find("\"m1\""), std::string::npos) << *bytes;
}

TEST_F(DataAquisitionClientTest, FailedGetDataIsWrappedWithItsMessage) {
  // The refusal's two texts end up in different places: `detail` closes the error's Text after the
  // fixed prefixes, while `info` becomes the Message of the response error found inside the
  // wrapper.
  sim_->SetFault(R"({"method":"/core.TableDataService/Get",)"
                 R"("refuse":{"code":4,"info":"设备不存在","detail":"id d1"},"times":1})");
  auto bytes = acquire_->GetData(ctx_, "p1", "m1", "d1", {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Text(), "调用工作表记录详情grpc错误,响应不成功, id d1");
  const json::ResponseError* response = json::AsResponseError(bytes.error());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Message, "设备不存在");
}

}  // namespace
}  // namespace computed::acquire
