// The data-acquisition client over the API client against a real
// platform-sim: every table name and fixed operation reaches its method.
#include <functional>

#include "acquire/data_aquisition_client.h"
#include "json/response_error.h"
#include "platform_fixture.h"

namespace computed::acquire {
namespace {

class DataAquisitionClientTest : public api::PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acquire_ = NewDataAquisitionClient(client_);
  }
  std::shared_ptr<DataAquisitionClient> acquire_;
};

TEST_F(DataAquisitionClientTest, EveryOperationReachesItsMethod) {
  const json::Value data = json::MakeObject({{"name", json::Value("x")}});
  const json::Value query = json::Object{};
  using Op = std::function<void(DataAquisitionClient&, const util::Context&)>;
  auto get = [](std::string table) -> Op {
    return [table](DataAquisitionClient& c, const util::Context& ctx) { (void)c.Get(ctx, table, "p1", "id1", {}); };
  };
  auto query_by = [&](std::string table) -> Op {
    return [table, &query](DataAquisitionClient& c, const util::Context& ctx) {
      (void)c.Query(ctx, table, "p1", query, {});
    };
  };
  auto post = [&](std::string table) -> Op {
    return [table, &data](DataAquisitionClient& c, const util::Context& ctx) {
      (void)c.Post(ctx, table, "p1", data, {});
    };
  };
  struct Case {
    std::string operation;
    Op op;
    std::string method;  // empty: nothing may be called
  };
  const Case cases[] = {
      {"Get role", get("role"), "/core.RoleService/Get"},
      {"Get user", get("user"), "/core.UserService/Get"},
      {"Get dept", get("dept"), "/core.DeptService/Get"},
      {"Get flow", get("flow"), "/flow.FlowService/Get"},
      {"Get table", get("table"), "/core.TableSchemaService/Get"},
      {"Get report", get("report"), "/report.ReportService/Get"},
      {"Get warning", get("warning"), "/warning.WarnService/Get"},
      {"Get flowTask", get("flowTask"), "/flow.FlowTaskService/Get"},
      {"Get systemVariable", get("systemVariable"), "/core.SystemVariableService/Get"},
      {"Get unknown", get("device"), ""},
      {"Query log", query_by("log"), "/core.LogService/Query"},
      {"Query flow", query_by("flow"), "/flow.FlowService/Query"},
      {"Query rule", query_by("rule"), "/warning.RuleService/Query"},
      {"Query user", query_by("user"), "/core.UserService/Query"},
      {"Query table", query_by("table"), "/core.TableSchemaService/Query"},
      {"Query report", query_by("report"), "/report.ReportService/Query"},
      {"Query message", query_by("message"), "/core.MessageService/Query"},
      {"Query setting", query_by("setting"), "/core.SettingService/Query"},
      {"Query warning", query_by("warning"), "/warning.WarnService/Query"},
      {"Query flowTask", query_by("flowTask"), "/flow.FlowTaskService/Query"},
      {"Query reportCopy", query_by("reportCopy"), "/report.ReportCopyService/Query"},
      {"Query statsQuery", query_by("statsQuery"), "/core.TableSchemaService/StatsQuery"},
      {"Query systemVariable", query_by("systemVariable"), "/core.SystemVariableService/Query"},
      {"Query unknown", query_by("dept"), ""},
      {"Post table", post("table"), "/core.TableSchemaService/Create"},
      {"Post report", post("report"), "/report.ReportService/Create"},
      {"Post warning", post("warning"), "/warning.WarnService/Create"},
      {"Post flowTask", post("flowTask"), "/flow.FlowTaskService/Create"},
      {"Post dataQuery", post("dataQuery"), "/core.DataQueryService/Query"},
      {"Post flowBatch", post("flowBatch"), "/flow.FlowService/BatchCreate"},
      {"Post ruleBatch", post("ruleBatch"), "/warning.RuleService/BatchCreate"},
      {"Post dataLatest", post("dataLatest"), "/core.DataQueryService/Latest"},
      {"Post reportBatch", post("reportBatch"), "/report.ReportService/BatchCreate"},
      {"Post warningBatch", post("warningBatch"), "/warning.WarnService/BatchCreate"},
      {"Post flowTaskBatch", post("flowTaskBatch"), "/flow.FlowTaskService/BatchCreate"},
      {"Post systemVariable", post("systemVariable"), "/core.SystemVariableService/Create"},
      {"Post reportCopyBatch", post("reportCopyBatch"), "/report.ReportCopyService/BatchCreate"},
      {"Post flowTriggerRecord", post("flowTriggerRecord"), "/flow.FlowTriggerRecordService/Create"},
      {"Post unknown", post("dept"), ""},
      {"GetData", [](auto& c, auto& ctx) { (void)c.GetData(ctx, "p1", "m1", "d1", {}); },
       "/core.TableDataService/Get"},
      {"GetWarn", [](auto& c, auto& ctx) { (void)c.GetWarn(ctx, "p1", "2026", "w1", {}); },
       "/warning.WarnService/Get"},
      {"GetPermissionFilter warningFilter",
       [](auto& c, auto& ctx) { (void)c.GetPermissionFilter(ctx, "warningFilter", "p1", "user-token", {}); },
       "/core.TableDataService/GetWarningFilterIDs"},
      {"GetPermissionFilter adminRoleCheck",
       [](auto& c, auto& ctx) { (void)c.GetPermissionFilter(ctx, "adminRoleCheck", "p1", "user-token", {}); },
       "/core.RoleService/AdminRoleCheck"},
      {"QueryWarn", [&](auto& c, auto& ctx) { (void)c.QueryWarn(ctx, "p1", "", "2026", query, {}); },
       "/warning.WarnService/Query"},
      {"QueryData", [&](auto& c, auto& ctx) { (void)c.QueryData(ctx, "p1", "m1", query, {}); },
       "/core.TableDataService/Query"},
      {"PostData", [&](auto& c, auto& ctx) { (void)c.PostData(ctx, "p1", "m1", data, {}); },
       "/core.TableDataService/Create"},
      {"Update flow", [&](auto& c, auto& ctx) { (void)c.Update(ctx, "flow", "p1", "f1", data, {}); },
       "/flow.FlowService/Update"},
      {"Update systemVariable",
       [&](auto& c, auto& ctx) { (void)c.Update(ctx, "systemVariable", "p1", "v1", data, {}); },
       "/core.SystemVariableService/Update"},
      {"Update unknown", [&](auto& c, auto& ctx) { (void)c.Update(ctx, "table", "p1", "m1", data, {}); }, ""},
      {"Delete table", [](auto& c, auto& ctx) { (void)c.Delete(ctx, "table", "p1", "m9", {}); },
       "/core.TableSchemaService/Delete"},
      {"Delete systemVariable", [](auto& c, auto& ctx) { (void)c.Delete(ctx, "systemVariable", "p1", "v9", {}); },
       "/core.SystemVariableService/Delete"},
      {"Replace", [&](auto& c, auto& ctx) { (void)c.Replace(ctx, "table", "p1", "m1", data, {}); }, ""},
      {"UpdateData", [&](auto& c, auto& ctx) { (void)c.UpdateData(ctx, "p1", "m1", "d1", data, {}); },
       "/core.TableDataService/Update"},
      {"DeleteData", [](auto& c, auto& ctx) { (void)c.DeleteData(ctx, "p1", "m1", "d9", {}); },
       "/core.TableDataService/Delete"},
      {"ReplaceData", [&](auto& c, auto& ctx) { (void)c.ReplaceData(ctx, "p1", "m1", "d1", data, {}); },
       "/core.TableDataService/Replace"},
      {"BatchCommand", [&](auto& c, auto& ctx) { (void)c.BatchCommand(ctx, "p1", data, {}); },
       "/driver.DriverService/BatchCommand"},
      {"ChangeCommand", [&](auto& c, auto& ctx) { (void)c.ChangeCommand(ctx, "p1", "c1", data, {}); },
       "/driver.DriverService/ChangeCommand"},
      {"UpdateManyData", [&](auto& c, auto& ctx) { (void)c.UpdateManyData(ctx, "p1", "m1", query, data, {}); },
       "/core.TableDataService/UpdateMany"},
      {"SaveManyData",
       [&](auto& c, auto& ctx) { (void)c.SaveManyData(ctx, "p1", "m1", json::Value(json::Array{data}), {}); },
       "/core.TableDataService/CreateMany"},
      {"DeleteManyData", [&](auto& c, auto& ctx) { (void)c.DeleteManyData(ctx, "p1", "m9", query, {}); },
       "/core.TableDataService/DeleteMany"},
      {"DataSourceProxy", [&](auto& c, auto& ctx) { (void)c.DataSourceProxy(ctx, "p1", "op", data); },
       "/dataService.DataService/Proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    sim_->ResetCalls();
    c.op(*acquire_, ctx_);
    auto calls = ResourceCalls();
    if (c.method.empty()) {
      EXPECT_TRUE(calls.empty()) << MethodOf(calls.front());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(MethodOf(calls[0]), c.method);
    EXPECT_EQ(MetadataOf(calls[0], "x-request-project")->as_string(), "p1");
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
  EXPECT_EQ(*setting_count, 0);
  EXPECT_FALSE(settings.is_null());
}

TEST_F(DataAquisitionClientTest, QueryOptionFiltersAndProjectsTheRecords) {
  struct Case {
    const char* title;
    store::QueryOption option;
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
  EXPECT_NE(bytes->find("\"m1\""), std::string::npos) << *bytes;
}

TEST_F(DataAquisitionClientTest, FailedGetDataIsWrappedWithItsMessage) {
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
